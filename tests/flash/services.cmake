# The services scenario runs the program on a real matrix, whose socket-policy
# server takes the fixed port 843: one such test at a time.
set(FLASH_TEST_PROPS_services_e2e_test LABELS e2e TIMEOUT 300 RESOURCE_LOCK flash_port_843)
set(FLASH_TEST_PROPS_net_test LABELS unit TIMEOUT 120)
