# The program on a real matrix starts its socket-policy server on the fixed
# port 843: one such test at a time.
set(FLASH_TEST_PROPS_flash_matrix_e2e_test LABELS e2e TIMEOUT 300 RESOURCE_LOCK flash_port_843)
