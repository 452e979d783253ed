// Output of the checker.
//
// Every line the checker prints goes through these three calls.  Without a
// sink, fsck_out_printf writes to standard output and fsck_out_fprintf to the
// stream it is given, as a command-line program does.  Inside the file-system
// module a caller installs a line callback with fsck_out_sink: then both calls
// collect characters into whole lines (without the newline) and hand each to
// the callback, so that the module's caller sees exactly the lines the
// command-line program would print.
//
// The sink is per thread: each thread has its own callback, context and
// partial line.

#ifndef QM_FSCK_FSCK_OUT_H_
#define QM_FSCK_FSCK_OUT_H_

#include <cstdio>

using fsck_line_fn = void (*)(void* ctx, const char* line);

// Delivers a pending partial line to the old callback, then installs the new
// callback and context (nullptr removes the sink) with an empty line.
void fsck_out_sink(fsck_line_fn cb, void* ctx);

// Both answer the number of characters formatted (before any cut).
int fsck_out_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fsck_out_fprintf(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif  // QM_FSCK_FSCK_OUT_H_
