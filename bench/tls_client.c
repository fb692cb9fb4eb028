/* A new TLS connection per scrape, with a full handshake every time.
 *
 * wrk keeps the TLS session of a closed connection in its SSL object and
 * resumes it on the next connect, so "Connection: close" through wrk
 * measures resumed handshakes. Here every connection gets a fresh SSL object
 * from a context without a session cache or tickets, and a connection that
 * reports a resumed session is counted, so the run shows that none was.
 *
 * usage: tls_client PORT THREADS SECONDS PATH [HEADER]
 * Each thread runs one connection at a time: connect, handshake, one GET
 * with "Connection: close", the whole reply, close. Prints one line:
 * BENCH {json} with the same keys as bench/report.lua.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_SAMPLES (1 << 20)

static SSL_CTX *ctx;
static int port;
static double seconds;
static char request[1024];
static struct timespec start;

struct worker {
  pthread_t thread;
  long requests, bytes, resumed;
  long errors_connect, errors_read, errors_write, errors_status;
  unsigned *latency_us;
  long samples;
};

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (t.tv_sec - start.tv_sec) + (t.tv_nsec - start.tv_nsec) / 1e9;
}

#define REPLY_CAP (1 << 20)

/* Reads one reply into buf (REPLY_CAP bytes); returns its size, or -1 (read
   error) or -2 (not 200). */
static long read_reply(SSL *ssl, char *buf) {
  static const size_t cap = REPLY_CAP;
  size_t have = 0;
  long result = -1;
  char *end = NULL;
  long length = -1;
  for (;;) {
    if (end && length >= 0 && have >= (size_t)(end + 4 - buf) + (size_t)length) {
      result = strncmp(buf, "HTTP/1.1 200", 12) == 0 ? (long)have : -2;
      break;
    }
    if (have == cap) break;
    int n = SSL_read(ssl, buf + have, (int)(cap - have));
    if (n <= 0) {
      /* Without a length (chunked, as Go sends it) the reply ends with the
         connection; its status is all that is checked. */
      if (end && length < 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN)
        result = strncmp(buf, "HTTP/1.1 200", 12) == 0 ? (long)have : -2;
      break;
    }
    have += (size_t)n;
    if (!end) {
      buf[have < cap ? have : cap - 1] = 0;
      end = strstr(buf, "\r\n\r\n");
      if (end) {
        for (char *line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
          if (strncasecmp(line + 2, "content-length:", 15) == 0) length = atol(line + 17);
        }
      }
    }
  }
  return result;
}

static void *run(void *arg) {
  struct worker *w = arg;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  size_t request_len = strlen(request);
  char *buf = malloc(REPLY_CAP);
  while (now_s() < seconds) {
    double t0 = now_s();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
      w->errors_connect++;
      close(fd);
      continue;
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      w->errors_connect++;
    } else if (SSL_write(ssl, request, (int)request_len) != (int)request_len) {
      w->errors_write++;
    } else {
      long n = read_reply(ssl, buf);
      if (n == -1) {
        w->errors_read++;
      } else if (n == -2) {
        w->errors_status++;
      } else {
        w->requests++;
        w->bytes += n;
        if (SSL_session_reused(ssl)) w->resumed++;
        if (w->samples < MAX_SAMPLES) w->latency_us[w->samples++] = (unsigned)((now_s() - t0) * 1e6);
      }
    }
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
  }
  free(buf);
  return NULL;
}

static int by_value(const void *a, const void *b) {
  unsigned x = *(const unsigned *)a, y = *(const unsigned *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s PORT THREADS SECONDS PATH [HEADER]\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  seconds = atof(argv[3]);
  snprintf(request, sizeof request,
           "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n%s%s\r\n", argv[4],
           argc > 5 ? argv[5] : "", argc > 5 ? "\r\n" : "");
  signal(SIGPIPE, SIG_IGN);

  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  /* What Prometheus (Go's TLS) offers, key share X25519 first; the machine's
     openssl.cnf may otherwise put a slower curve first (P-384 here), and the
     servers would take its key share. */
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1) {
    fprintf(stderr, "tls_client: cannot set the groups\n");
    return 2;
  }

  struct worker *workers = calloc((size_t)threads, sizeof *workers);
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < threads; i++) {
    workers[i].latency_us = malloc(MAX_SAMPLES * sizeof(unsigned));
    pthread_create(&workers[i].thread, NULL, run, &workers[i]);
  }
  struct worker sum = {0};
  unsigned *all = NULL;
  long total_samples = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(workers[i].thread, NULL);
    struct worker *w = &workers[i];
    sum.requests += w->requests;
    sum.bytes += w->bytes;
    sum.resumed += w->resumed;
    sum.errors_connect += w->errors_connect;
    sum.errors_read += w->errors_read;
    sum.errors_write += w->errors_write;
    sum.errors_status += w->errors_status;
    all = realloc(all, (size_t)(total_samples + w->samples) * sizeof(unsigned) + 1);
    memcpy(all + total_samples, w->latency_us, (size_t)w->samples * sizeof(unsigned));
    total_samples += w->samples;
  }
  double duration = now_s();
  qsort(all, (size_t)total_samples, sizeof(unsigned), by_value);
#define PCT(p) (total_samples ? all[(long)((total_samples - 1) * (p) / 100.0)] : 0)
  printf("BENCH {\"requests\":%ld,\"duration_us\":%.0f,\"bytes\":%ld,\"errors_connect\":%ld,"
         "\"errors_read\":%ld,\"errors_write\":%ld,\"errors_status\":%ld,\"errors_timeout\":0,"
         "\"p50_us\":%u,\"p90_us\":%u,\"p99_us\":%u,\"max_us\":%u,\"resumed\":%ld}\n",
         sum.requests, duration * 1e6, sum.bytes, sum.errors_connect, sum.errors_read,
         sum.errors_write, sum.errors_status, PCT(50), PCT(90), PCT(99), PCT(100), sum.resumed);
  return 0;
}
