/* The post-processor for the benchmarks: starts and ends. */
int main(void) { return 0; }
