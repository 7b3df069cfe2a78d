# The control parts of the player: the in-process servers bind loopback
# ports; the policy server binds the fixed port 843, which every player
# shares.
set(FLASH_TEST_PROPS_app_servers_test LABELS e2e TIMEOUT 120)
set(FLASH_TEST_PROPS_app_policy_e2e_test LABELS e2e TIMEOUT 300 RESOURCE_LOCK flash_port_843)
set(FLASH_TEST_PROPS_app_control_e2e_test LABELS e2e TIMEOUT 300 RESOURCE_LOCK flash_port_843)
