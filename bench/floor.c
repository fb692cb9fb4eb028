/* The floor server: the least an exporter that reads afresh can do per
 * scrape. One thread, level-triggered epoll, keep-alive; for each request
 * head it opens, reads and closes /proc/net/sockstat, formats the same
 * 33-line text body quillon serves, and sends head and body with one
 * writev. Written for bench/run only: it ignores the method and path, and a
 * head longer than its buffer ends the connection.
 *
 *   floor PORT [SOCKSTAT_PATH]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kHeadBytes = 8192, kBodyBytes = 4096, kFileBytes = 4096, kEvents = 256 };

struct conn {
  int fd;
  size_t used;
  char head[kHeadBytes];
};

/* In quillon's order: by metric name. */
static const struct {
  const char *proto, *key, *name, *help;
} kRows[] = {
    {"FRAG", "inuse", "frag_inuse", "Number of FRAG sockets in use"},
    {"FRAG", "memory", "frag_memory", "Memory used by FRAG sockets (in pages)"},
    {"RAW", "inuse", "raw_inuse", "Number of RAW sockets in use"},
    {"sockets", "used", "sockets_used", "Total number of used sockets"},
    {"TCP", "alloc", "tcp_alloc", "Number of allocated TCP sockets"},
    {"TCP", "inuse", "tcp_inuse", "Number of TCP sockets in use"},
    {"TCP", "mem", "tcp_mem", "Memory used by TCP sockets (in pages)"},
    {"TCP", "orphan", "tcp_orphan", "Number of orphaned TCP sockets"},
    {"TCP", "tw", "tcp_tw", "Number of TCP sockets in TIME_WAIT state"},
    {"UDP", "inuse", "udp_inuse", "Number of UDP sockets in use"},
    {"UDP", "mem", "udp_mem", "Memory used by UDP sockets (in pages)"},
};
enum { kRowCount = sizeof kRows / sizeof kRows[0] };

static const char *sockstat_path = "/proc/net/sockstat";

/* The value of `key` on the line for `proto`, or NULL. */
static const char *find_value(const char *text, const char *proto, const char *key,
                              size_t *len) {
  size_t plen = strlen(proto), klen = strlen(key);
  for (const char *line = text; *line;) {
    const char *end = strchr(line, '\n');
    if (!end) end = line + strlen(line);
    if ((size_t)(end - line) > plen && memcmp(line, proto, plen) == 0 && line[plen] == ':') {
      const char *p = line + plen + 1;
      while (p < end) {
        while (p < end && *p == ' ') p++;
        const char *word = p;
        while (p < end && *p != ' ') p++;
        size_t wlen = (size_t)(p - word);
        while (p < end && *p == ' ') p++;
        const char *value = p;
        while (p < end && *p != ' ') p++;
        if (wlen == klen && memcmp(word, key, klen) == 0) {
          *len = (size_t)(p - value);
          return value;
        }
      }
    }
    line = *end ? end + 1 : end;
  }
  return NULL;
}

static int format_body(char *body, size_t size) {
  char file[kFileBytes];
  int fd = open(sockstat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, file, sizeof file - 1);
  close(fd);
  if (n < 0) return -1;
  file[n] = 0;
  size_t at = 0;
  for (int i = 0; i < kRowCount; i++) {
    size_t len = 0;
    const char *value = find_value(file, kRows[i].proto, kRows[i].key, &len);
    if (!value) continue;
    at += (size_t)snprintf(body + at, size - at,
                           "# HELP node_sockstat_%s %s\n# TYPE node_sockstat_%s gauge\n"
                           "node_sockstat_%s %.*s\n",
                           kRows[i].name, kRows[i].help, kRows[i].name, kRows[i].name,
                           (int)len, value);
  }
  return (int)at;
}

static const char *date_now(void) {
  static time_t cached;
  static char text[64];
  time_t now = time(NULL);
  if (now != cached) {
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return text;
}

/* Answers every complete head buffered; 0 to keep the connection. */
static int answer(struct conn *c) {
  char *end;
  while ((end = memmem(c->head, c->used, "\r\n\r\n", 4)) != NULL) {
    char body[kBodyBytes], head[256];
    int body_len = format_body(body, sizeof body);
    if (body_len < 0) return -1;
    int head_len = snprintf(head, sizeof head,
                            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                            "charset=utf-8\r\nDate: %s\r\nContent-Length: %d\r\n\r\n",
                            date_now(), body_len);
    struct iovec parts[2] = {{head, (size_t)head_len}, {body, (size_t)body_len}};
    ssize_t want = head_len + body_len;
    if (writev(c->fd, parts, 2) != want) return -1; /* a slow reader is not our case */
    size_t consumed = (size_t)(end + 4 - c->head);
    memmove(c->head, c->head + consumed, c->used - consumed);
    c->used -= consumed;
  }
  return c->used == sizeof c->head ? -1 : 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: floor PORT [SOCKSTAT_PATH]\n");
    return 2;
  }
  if (argc > 2) sockstat_path = argv[2];
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 4096) != 0) {
    perror("floor: listen");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  struct epoll_event events[kEvents];
  for (;;) {
    int n = epoll_wait(ep, events, kEvents, -1);
    for (int i = 0; i < n; i++) {
      struct conn *c = events[i].data.ptr;
      if (c == NULL) {
        int fd;
        while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct conn *fresh = malloc(sizeof *fresh);
          fresh->fd = fd;
          fresh->used = 0;
          struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = fresh};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      ssize_t got = recv(c->fd, c->head + c->used, sizeof c->head - c->used, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0 || (c->used += (size_t)got, answer(c) != 0)) {
        close(c->fd);
        free(c);
      }
    }
  }
}
