/*
 * Hands the command line to proxy_main and returns its result as the exit status.
 */
#include "elements/oxtel_proxy/oxtel_proxy.h"

int main(int argc, char **argv) {
    return proxy_main(argc, argv);
}
