/* libmodbus on loopback for the Modbus benchmark.
 *
 *   wb_bench_modbus_libmodbus server <port-file>
 *       serves one client after another on 127.0.0.1 (port written to <port-file>); 1000 of
 *       every table
 *   wb_bench_modbus_libmodbus client <port> <seconds> <registers>
 *       reads <registers> holding registers from address 0, one request after another, for
 *       <seconds>; prints the transactions per second */

#include <modbus.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Runs either end of a loopback Modbus TCP exchange, chosen by the first argument in main. The
   server must come up first, because the client takes its port as an argument and connects only
   once. The server handles one connection at a time until accept fails, while the client sends its
   next read only after the previous reply. Elapsed time comes from a monotonic clock, so
   wall-clock changes do not distort the rate. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int server(const char *port_file) {
    modbus_mapping_t *map = modbus_mapping_new(1000, 1000, 1000, 1000);
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
    int listener = modbus_tcp_listen(ctx, 4);
    if (!map || listener < 0) return 1;
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    /* Port 0 above let the system pick a free port, so the real number has to be read back from
       the socket. */
    getsockname(listener, (struct sockaddr *)&addr, &len);
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", port_file);
    FILE *f = fopen(tmp, "w");
    if (!f) return 1;
    fprintf(f, "%d\n", ntohs(addr.sin_port));
    fclose(f);
    /* Renaming the finished file into place keeps a process polling for port_file from reading a
       half-written number. */
    rename(tmp, port_file);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int client = modbus_tcp_accept(ctx, &listener);
        if (client < 0) return 1;
        for (;;) {
            int rc = modbus_receive(ctx, query);
            /* A client that disconnects also ends up here, which sends the server back to accept
               the next one. */
            if (rc < 0) break;
            if (rc > 0 && modbus_reply(ctx, query, rc, map) < 0) break;
        }
        close(client);
    }
}

static int client(int port, double seconds, int registers) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) < 0) {
        fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    uint16_t regs[125];
    long done = 0;
    const double start = now();
    double elapsed = 0;
    do {
        /* The clock is read once per 100 reads to keep its cost out of the figure, so even a zero
           duration performs 100. */
        for (int i = 0; i < 100; ++i) {
            if (modbus_read_registers(ctx, 0, registers, regs) != registers) {
                fprintf(stderr, "read: %s\n", modbus_strerror(errno));
                return 1;
            }
        }
        done += 100;
        elapsed = now() - start;
    } while (elapsed < seconds);
    /* Dividing by measured time accounts for the last batch's overrun: 50000 reads in 1.25 s print
       40000. */
    printf("%.0f\n", (double)done / elapsed);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "server") == 0) return server(argv[2]);
    if (argc >= 5 && strcmp(argv[1], "client") == 0) return client(atoi(argv[2]), atof(argv[3]), atoi(argv[4]));
    fprintf(stderr, "usage: %s server <port-file> | client <port> <seconds> <registers>\n", argv[0]);
    return 2;
}
