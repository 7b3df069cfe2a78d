// Stands for a test that is killed half-way: starts a private matrix server
// through the fixture, prints "ready <dir> <key> <server pid>" and waits to
// be killed.
#include <sys/ipc.h>
#include <unistd.h>

#include <cstdio>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    vorlix_test::temp_dir scratch("vorlix-probe");
    vorlix_test::matrix_fixture m;
    if (!m.start()) {
        printf("start failed\n");
        return 1;
    }
    printf("ready %s %d %d %s\n", m.matrix_path().c_str(),
           static_cast<int>(ftok(m.matrix_path().c_str(), MATRIX_FTOK_PROJ_ID)),
           static_cast<int>(m.server().pid()), scratch.path().c_str());
    for (;;)
        pause();
}
