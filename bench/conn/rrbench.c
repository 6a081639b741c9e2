/* rrbench (from the shared anchors, plus SOCKS5 CONNECT by name): loopback-only short-request rate client and
 * idle-connection holder.
 *
 *   rrbench rate MODE PROXY ORIGIN PATH CONC SECS MAXREQ
 *     CONC threads each loop: connect -> (proxy handshake) -> one HTTP/1.1
 *     request with "Connection: close" -> read the header and Content-Length
 *     bytes of body (as curl does; to EOF only without a length) -> close.
 *     One request per TCP connection: this measures connection setup through
 *     the proxy, and does not wait for the proxy to pass the origin's FIN on.
 *     Stops after SECS seconds or MAXREQ requests in total, whichever first.
 *     Prints: ok=N err=N secs=S rps=R p50_us=.. p90_us=.. p99_us=..
 *             err_connect=N err_handshake=N err_response=N mean_us=.. timeouts=N late=N
 *     ok and rps count requests completed inside the SECS window (rps = ok/SECS);
 *     late = successes that finished after it; secs = wall time including the
 *     wait for requests in flight.  Socket timeout: RRBENCH_TIMEOUT_MS (5000);
 *     a hung request counts as an error (and in timeouts) after that long.
 *
 *   rrbench hold MODE PROXY ORIGIN N SECS
 *     Opens N connections through the proxy, sends a partial request header
 *     (no blank line) so every hop of the chain is established and the origin
 *     waits, prints "READY n" and holds them for SECS seconds, then exits.
 *
 * MODE: direct | socks5 | socks5h (CONNECT by name: RRBENCH_HOST, default localhost, with
 *       ORIGIN's port) | connect (HTTP CONNECT) | httpfwd (absolute-URI GET)
 * PROXY/ORIGIN: a.b.c.d:port, loopback only (127.0.0.0/8 is enforced).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum mode { M_DIRECT, M_SOCKS5, M_SOCKS5H, M_CONNECT, M_HTTPFWD };

static enum mode g_mode;
static struct sockaddr_in g_proxy, g_origin;
static char g_origin_str[64];
static const char *g_path;
static const char *g_host = "localhost";
static double g_secs;
static long g_maxreq;
static atomic_long g_issued, g_ok, g_late, g_err, g_err_conn, g_err_hs, g_err_resp, g_timeouts;
static int g_timeout_ms = 5000;
static __thread int t_timed_out;
static double g_t0;

#define NB 20000 /* 10us buckets up to 200 ms, last bucket = overflow */
static atomic_long g_hist[NB + 1];
static atomic_long g_sum_us; /* latency sum of successful requests */

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int parse_addr(const char *s, struct sockaddr_in *a) {
    char host[64];
    const char *c = strrchr(s, ':');
    if (!c || (size_t)(c - s) >= sizeof host) return -1;
    memcpy(host, s, c - s);
    host[c - s] = 0;
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons((unsigned short)atoi(c + 1));
    if (inet_pton(AF_INET, host, &a->sin_addr) != 1) return -1;
    if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) {
        fprintf(stderr, "refusing non-loopback address %s\n", s);
        exit(2);
    }
    return 0;
}

static int write_all(int fd, const void *b, size_t n) {
    const char *p = b;
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static int read_n(int fd, void *b, size_t n) {
    char *p = b;
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) t_timed_out = 1;
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

static int open_conn(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv = {g_timeout_ms / 1000, (g_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const struct sockaddr_in *dst = g_mode == M_DIRECT ? &g_origin : &g_proxy;
    if (connect(fd, (const struct sockaddr *)dst, sizeof *dst) < 0) {
        atomic_fetch_add(&g_err_conn, 1);
        close(fd);
        return -1;
    }

    if (g_mode == M_SOCKS5 || g_mode == M_SOCKS5H) {
        unsigned char b[262];
        if (write_all(fd, "\x05\x01\x00", 3)) goto fail;
        if (read_n(fd, b, 2) || b[0] != 5 || b[1] != 0) goto fail;
        unsigned char req[262] = {5, 1, 0, 1};
        size_t reqlen = 10;
        if (g_mode == M_SOCKS5H) {
            size_t hl = strlen(g_host);
            req[3] = 3;
            req[4] = (unsigned char)hl;
            memcpy(req + 5, g_host, hl);
            memcpy(req + 5 + hl, &g_origin.sin_port, 2);
            reqlen = 7 + hl;
        } else {
            memcpy(req + 4, &g_origin.sin_addr, 4);
            memcpy(req + 8, &g_origin.sin_port, 2);
        }
        if (write_all(fd, req, reqlen)) goto fail;
        if (read_n(fd, b, 4) || b[0] != 5 || b[1] != 0) goto fail;
        size_t rest = b[3] == 1 ? 6 : b[3] == 4 ? 18 : 0;
        if (b[3] == 3) {
            if (read_n(fd, b, 1)) goto fail;
            rest = (size_t)b[0] + 2;
        }
        if (!rest || read_n(fd, b, rest)) goto fail;
    } else if (g_mode == M_CONNECT) {
        char req[160], resp[1024];
        int n = snprintf(req, sizeof req, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", g_origin_str, g_origin_str);
        if (write_all(fd, req, (size_t)n)) goto fail;
        size_t got = 0;
        /* The origin sends nothing before our request, so whatever arrives
         * now is the proxy's reply header; read until it ends in CRLFCRLF. */
        for (;;) {
            ssize_t r = recv(fd, resp + got, sizeof resp - 1 - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) t_timed_out = 1;
            if (r <= 0) goto fail;
            got += (size_t)r;
            if (got >= 4 && !memcmp(resp + got - 4, "\r\n\r\n", 4)) break;
            if (got >= sizeof resp - 1) goto fail;
        }
        resp[got] = 0;
        if (strncmp(resp, "HTTP/1.", 7) || strncmp(resp + 9, "200", 3)) goto fail;
    }
    return fd;
fail:
    atomic_fetch_add(&g_err_hs, 1);
    close(fd);
    return -1;
}

static int request_line(char *buf, size_t cap, const char *path, int complete) {
    const char *tail = complete ? "Connection: close\r\n\r\n" : "X-Hold: 1\r\n";
    if (g_mode == M_HTTPFWD)
        return snprintf(buf, cap, "GET http://%s%s HTTP/1.1\r\nHost: %s\r\n%s", g_origin_str, path, g_origin_str, tail);
    return snprintf(buf, cap, "GET %s HTTP/1.1\r\nHost: %s\r\n%s", path, g_origin_str, tail);
}

/* Read one response the way an HTTP client does: header, then Content-Length
 * bytes of body (or to EOF without one); 1 when it is a 200 with a body. */
static int read_response(int fd, char *buf, size_t cap) {
    size_t got = 0;
    char *end = NULL;
    while (!end) {
        ssize_t r = recv(fd, buf + got, cap - 1 - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) t_timed_out = 1;
        if (r <= 0) return 0;
        got += (size_t)r;
        buf[got] = 0;
        end = strstr(buf, "\r\n\r\n");
        if (!end && got >= cap - 1) return 0;
    }
    if (strncmp(buf, "HTTP/1.", 7) || strncmp(buf + 9, "200", 3)) return 0;
    size_t hdr = (size_t)(end - buf) + 4;
    long cl = -1;
    for (char *l = strstr(buf, "\r\n"); l && l < end; l = strstr(l + 2, "\r\n"))
        if (!strncasecmp(l + 2, "Content-Length:", 15)) cl = atol(l + 17);
    size_t body = got - hdr;
    while (cl < 0 || (long)body < cl) {
        ssize_t r = recv(fd, buf, cap, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) t_timed_out = 1;
        if (r < 0) return 0;
        if (r == 0) break;
        body += (size_t)r;
    }
    return cl < 0 ? body >= 1024 : (long)body >= cl && cl >= 1024;
}

static void *rate_worker(void *arg) {
    (void)arg;
    char req[512], buf[16384];
    int reqlen = request_line(req, sizeof req, g_path, 1);
    for (;;) {
        double t = now();
        if (t - g_t0 >= g_secs) break;
        if (atomic_fetch_add(&g_issued, 1) >= g_maxreq) break;
        int ok = 0;
        t_timed_out = 0;
        int fd = open_conn();
        if (fd >= 0) {
            if (!write_all(fd, req, (size_t)reqlen)) ok = read_response(fd, buf, sizeof buf);
            if (!ok) atomic_fetch_add(&g_err_resp, 1);
            close(fd);
        }
        if (ok) {
            double done = now();
            if (done - g_t0 > g_secs) { /* finished after the window: not counted in rps */
                atomic_fetch_add(&g_late, 1);
                continue;
            }
            atomic_fetch_add(&g_ok, 1);
            long us = (long)((done - t) * 1e6);
            atomic_fetch_add(&g_sum_us, us);
            long b = us / 10;
            atomic_fetch_add(&g_hist[b < NB ? b : NB], 1);
        } else {
            atomic_fetch_add(&g_err, 1);
            if (t_timed_out) atomic_fetch_add(&g_timeouts, 1);
            usleep(1000); /* do not spin on a failing path */
        }
    }
    return NULL;
}

static long pct(long total, double p) {
    long want = (long)(total * p), acc = 0;
    for (int i = 0; i <= NB; i++) {
        acc += g_hist[i];
        if (acc > want) return i * 10L;
    }
    return NB * 10L;
}

int main(int argc, char **argv) {
    if (argc < 7) {
        fprintf(stderr,
                "usage: rrbench rate MODE PROXY ORIGIN PATH CONC SECS MAXREQ\n"
                "       rrbench hold MODE PROXY ORIGIN N SECS\n");
        return 2;
    }
    const char *m = argv[2];
    g_mode = !strcmp(m, "direct")    ? M_DIRECT
             : !strcmp(m, "socks5")  ? M_SOCKS5
             : !strcmp(m, "socks5h") ? M_SOCKS5H
             : !strcmp(m, "connect") ? M_CONNECT
             : !strcmp(m, "httpfwd") ? M_HTTPFWD
                                     : -1;
    if ((int)g_mode < 0) {
        fprintf(stderr, "bad mode %s\n", m);
        return 2;
    }
    if (g_mode != M_DIRECT && parse_addr(argv[3], &g_proxy)) {
        fprintf(stderr, "bad proxy\n");
        return 2;
    }
    if (parse_addr(argv[4], &g_origin)) {
        fprintf(stderr, "bad origin\n");
        return 2;
    }
    snprintf(g_origin_str, sizeof g_origin_str, "%s", argv[4]);
    if (getenv("RRBENCH_HOST")) g_host = getenv("RRBENCH_HOST");
    if (strlen(g_host) < 1 || strlen(g_host) > 255) {
        fprintf(stderr, "bad RRBENCH_HOST\n");
        return 2;
    }

    if (!strcmp(argv[1], "hold")) {
        int n = atoi(argv[5]);
        double secs = atof(argv[6]);
        if (n < 1 || n > 5000 || secs <= 0 || secs > 120) {
            fprintf(stderr, "bad N/SECS\n");
            return 2;
        }
        int *fds = calloc((size_t)n, sizeof *fds);
        char req[512];
        int reqlen = request_line(req, sizeof req, "/1k.bin", 0);
        int up = 0;
        for (int i = 0; i < n; i++) {
            fds[i] = open_conn();
            if (fds[i] >= 0 && write_all(fds[i], req, (size_t)reqlen)) {
                close(fds[i]);
                fds[i] = -1;
            }
            if (fds[i] >= 0) up++;
        }
        printf("READY %d\n", up);
        fflush(stdout);
        usleep((useconds_t)(secs * 1e6));
        for (int i = 0; i < n; i++)
            if (fds[i] >= 0) close(fds[i]);
        return up == n ? 0 : 1;
    }

    if (strcmp(argv[1], "rate") || argc < 9) {
        fprintf(stderr, "bad args\n");
        return 2;
    }
    g_path = argv[5];
    int conc = atoi(argv[6]);
    g_secs = atof(argv[7]);
    g_maxreq = atol(argv[8]);
    if (conc < 1 || conc > 256 || g_secs <= 0 || g_secs > 120 || g_maxreq < 1 || g_maxreq > 10000000) {
        fprintf(stderr, "bad CONC/SECS/MAXREQ\n");
        return 2;
    }
    pthread_t th[256];
    const char *to = getenv("RRBENCH_TIMEOUT_MS");
    if (to) g_timeout_ms = atoi(to);
    if (g_timeout_ms < 50 || g_timeout_ms > 60000) {
        fprintf(stderr, "bad RRBENCH_TIMEOUT_MS\n");
        return 2;
    }
    g_t0 = now();
    for (int i = 0; i < conc; i++) pthread_create(&th[i], NULL, rate_worker, NULL);
    for (int i = 0; i < conc; i++) pthread_join(th[i], NULL);
    double el = now() - g_t0;
    long ok = g_ok, err = g_err;
    printf(
        "ok=%ld err=%ld secs=%.3f rps=%.1f p50_us=%ld p90_us=%ld p99_us=%ld"
        " err_connect=%ld err_handshake=%ld err_response=%ld mean_us=%ld timeouts=%ld late=%ld\n",
        ok, err, el, ok / g_secs, pct(ok, 0.50), pct(ok, 0.90), pct(ok, 0.99), (long)g_err_conn, (long)g_err_hs,
        (long)g_err_resp, ok ? (long)g_sum_us / ok : 0L, (long)g_timeouts, (long)g_late);
    return 0;
}
