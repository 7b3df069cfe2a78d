# The URL loader tests talk to a loopback HTTP server of the test support.
set(FLASH_TEST_LIBS_url_loader_test vorlix_test_http)
set(FLASH_TEST_PROPS_url_loader_test LABELS unit TIMEOUT 120)
