// Passes the arguments to macros_main and returns its result as the exit code.
int macros_main(int argc, char **argv);

int main(int argc, char **argv) {
    return macros_main(argc, argv);
}
