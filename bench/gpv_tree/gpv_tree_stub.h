// The benchmark's device layer: every get answers at once.
#ifndef BENCH_GPV_TREE_STUB_H
#define BENCH_GPV_TREE_STUB_H

int bench_text(int op, void *value, int *locate, char **argv, int argc);
int bench_int(int op, void *value, int *locate, char **argv, int argc);

#endif
