// Passes the command line to rk6d_main and returns its result as exit status.
int rk6d_main(int argc, char **argv);

int main(int argc, char **argv) { return rk6d_main(argc, argv); }
