/*
 * Wall time of short commands, started without a shell, each with its
 * standard input read from a file and its output thrown away. The commands
 * take turns run by run, so that the machine's drift falls on all of them
 * alike. Writes the results as JSON of the form
 *   {"results": [{"command": NAME, "median": s, "mean": s, "min": s}, ...]}
 * (seconds), which the benchmark scripts read.
 *
 *   runs WARMUP RUNS OUT.json NAME INPUT PROG [ARG...] [-- NAME INPUT PROG...]
 *
 * A command that cannot start, or ends with a status other than 0, stops
 * the measurement with status 1.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct command {
  const char* name;
  const char* input;
  char** argv; /* ends with NULL */
  double* times;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Runs the command once; returns its wall time in seconds, or -1. */
static double runOnce(const struct command* c) {
  const double start = now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = open(c->input, O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
    execv(c->argv[0], c->argv);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double took = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "runs: %s ended with status %d\n", c->name,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return -1;
  }
  return took;
}

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr,
            "usage: runs WARMUP RUNS OUT.json NAME INPUT PROG [ARG...] "
            "[-- NAME INPUT PROG...]\n");
    return 2;
  }
  const int warmup = atoi(argv[1]);
  const int runs = atoi(argv[2]);
  const char* outPath = argv[3];
  if (warmup < 0 || runs < 1) return 2;

  struct command cmds[16];
  int n = 0;
  for (int i = 4; i < argc;) {
    if (n == 16 || argc - i < 3) return 2;
    struct command* c = &cmds[n++];
    c->name = argv[i];
    c->input = argv[i + 1];
    c->argv = &argv[i + 2];
    int j = i + 2;
    while (j < argc && strcmp(argv[j], "--") != 0) ++j;
    if (j < argc) argv[j] = NULL; /* ends this command's arguments */
    c->times = malloc(sizeof(double) * (size_t)runs);
    if (c->times == NULL) return 1;
    i = j + 1;
  }

  for (int r = -warmup; r < runs; ++r) {
    for (int k = 0; k < n; ++k) {
      const double t = runOnce(&cmds[k]);
      if (t < 0) return 1;
      if (r >= 0) cmds[k].times[r] = t;
    }
  }

  FILE* out = fopen(outPath, "w");
  if (out == NULL) return 1;
  fprintf(out, "{\"results\": [");
  for (int k = 0; k < n; ++k) {
    double* t = cmds[k].times;
    double sum = 0;
    for (int r = 0; r < runs; ++r) sum += t[r];
    qsort(t, (size_t)runs, sizeof(double), byValue);
    const double median =
        runs % 2 ? t[runs / 2] : (t[runs / 2 - 1] + t[runs / 2]) / 2;
    fprintf(out, "%s{\"command\": \"%s\", \"median\": %.9f, \"mean\": %.9f, "
                 "\"min\": %.9f}",
            k ? ", " : "", cmds[k].name, median, sum / runs, t[0]);
  }
  fprintf(out, "]}\n");
  return fclose(out) == 0 ? 0 : 1;
}
