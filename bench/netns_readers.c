/* The peers of the per-namespace stage: a reader of only the namespaces'
 * sockstat and sockstat6 files, and a per-socket reader of /proc/PID/net/tcp
 * and tcp6 that tallies every socket by state, as cAdvisor does. Prints the
 * median time of one round over all the pids, in microseconds.
 *
 *   netns_readers sockstat|pertcp ROUNDS PID... */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char buffer[1 << 16];
static unsigned long states[16];

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* Reads the whole file; with tally, counts each line's state column. */
static void read_file(const char *path, int tally) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char carry[512];
  size_t kept = 0;
  int header = 1;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    if (!tally) continue;
    for (ssize_t i = 0; i < got; ++i) {
      char c = buffer[i];
      if (c != '\n') {
        if (kept < sizeof carry - 1) carry[kept++] = c;
        continue;
      }
      carry[kept] = '\0';
      kept = 0;
      if (header) {
        header = 0;
        continue;
      }
      /* "  sl  local_address rem_address   st ...": the fourth field. */
      char *field = carry;
      for (int f = 0; f < 3 && field; ++f) {
        while (*field == ' ') ++field;
        field = strchr(field, ' ');
      }
      if (!field) continue;
      states[strtoul(field, NULL, 16) & 15]++;
    }
  }
  close(fd);
}

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s sockstat|pertcp ROUNDS PID...\n", argv[0]);
    return 2;
  }
  int pertcp = strcmp(argv[1], "pertcp") == 0;
  int rounds = atoi(argv[2]);
  double *times = calloc((size_t)rounds, sizeof *times);
  char path[64];
  for (int r = 0; r < rounds; ++r) {
    double start = now_us();
    for (int i = 3; i < argc; ++i) {
      if (pertcp) {
        snprintf(path, sizeof path, "/proc/%s/net/tcp", argv[i]);
        read_file(path, 1);
        snprintf(path, sizeof path, "/proc/%s/net/tcp6", argv[i]);
        read_file(path, 1);
      } else {
        snprintf(path, sizeof path, "/proc/%s/net/sockstat", argv[i]);
        read_file(path, 0);
        snprintf(path, sizeof path, "/proc/%s/net/sockstat6", argv[i]);
        read_file(path, 0);
      }
    }
    times[r] = now_us() - start;
  }
  qsort(times, (size_t)rounds, sizeof *times, compare);
  printf("%.1f\n", times[rounds / 2]);
  fprintf(stderr, "sockets tallied in the last round's states: %lu\n", states[1] + states[10]);
  return 0;
}
