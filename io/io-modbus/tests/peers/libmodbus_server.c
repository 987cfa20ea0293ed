/* A Modbus slave built on libmodbus, started by the interoperability tests.
 *
 *   wb_libmodbus_server tcp <port-file> <dump-file>
 *   wb_libmodbus_server rtu <device> <slave> <ready-file> <dump-file>
 *
 * TCP listens on 127.0.0.1 on a port the system chooses and writes that port to <port-file>;
 * RTU opens <device> at 115200 8N1 as slave <slave> and then creates <ready-file>. Every table has
 * 400 entries from address 0; discrete input i is ON when i is a multiple of 3 and input register i
 * holds 0x1000 + i. After every request that writes, the first 200 coils and holding registers are
 * written to <dump-file> as the lines "co <0/1 digits>" and "hr <hex words>". */

#include <modbus.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define TABLE 400
#define DUMPED 200

static void write_file(const char *path, const char *text) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
    rename(tmp, path);
}

static void dump(const char *path, const modbus_mapping_t *map) {
    static char text[8 * DUMPED + 64];
    size_t at = 0;
    at += (size_t)snprintf(text + at, sizeof text - at, "co ");
    for (int i = 0; i < DUMPED; ++i) text[at++] = map->tab_bits[i] ? '1' : '0';
    at += (size_t)snprintf(text + at, sizeof text - at, "\nhr");
    for (int i = 0; i < DUMPED; ++i) at += (size_t)snprintf(text + at, sizeof text - at, " %04x", map->tab_registers[i]);
    snprintf(text + at, sizeof text - at, "\n");
    write_file(path, text);
}

static int writes(int function) {
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 22 || function == 23;
}

static void serve(modbus_t *ctx, modbus_mapping_t *map, const char *dump_path) {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    const int header = modbus_get_header_length(ctx);
    for (;;) {
        int rc = modbus_receive(ctx, query);
        if (rc == 0) continue; /* a request for another slave */
        if (rc < 0) return;
        if (modbus_reply(ctx, query, rc, map) < 0) return;
        if (writes(query[header])) dump(dump_path, map);
    }
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s tcp <port-file> <dump-file> | rtu <device> <slave> <ready-file> <dump-file>\n",
                argv[0]);
        return 2;
    }
    modbus_mapping_t *map = modbus_mapping_new(TABLE, TABLE, TABLE, TABLE);
    if (!map) return 1;
    for (int i = 0; i < TABLE; ++i) {
        map->tab_input_bits[i] = (i % 3) == 0;
        map->tab_input_registers[i] = (uint16_t)(0x1000 + i);
    }

    if (strcmp(argv[1], "tcp") == 0) {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
        int listener = modbus_tcp_listen(ctx, 4);
        if (listener < 0) {
            fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
            return 1;
        }
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        getsockname(listener, (struct sockaddr *)&addr, &len);
        char port[16];
        snprintf(port, sizeof port, "%d\n", ntohs(addr.sin_port));
        dump(argv[3], map);
        write_file(argv[2], port);
        for (;;) {
            int client = modbus_tcp_accept(ctx, &listener);
            if (client < 0) return 1;
            serve(ctx, map, argv[3]);
            close(client);
        }
    }

    if (strcmp(argv[1], "rtu") == 0 && argc >= 6) {
        modbus_t *ctx = modbus_new_rtu(argv[2], 115200, 'N', 8, 1);
        modbus_set_slave(ctx, atoi(argv[3]));
        if (modbus_connect(ctx) < 0) {
            fprintf(stderr, "open %s: %s\n", argv[2], modbus_strerror(errno));
            return 1;
        }
        dump(argv[5], map);
        write_file(argv[4], "ready\n");
        for (;;) {
            serve(ctx, map, argv[5]);
            modbus_flush(ctx);
            usleep(1000);
        }
    }
    fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
