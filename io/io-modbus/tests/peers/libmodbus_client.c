/* A Modbus master built on libmodbus, run by the interoperability tests against our simulator.
 *
 *   wb_libmodbus_client tcp <host> <port> <op>...
 *   wb_libmodbus_client rtu <device> <op>...
 *
 * Operations, run in order, one output line each:
 *   slave:N            address unit N from now on            -> "ok"
 *   r1:A:N r2:A:N      read N coils / discrete inputs from A   -> "ok 0 1 1 ..."
 *   r3:A:N r4:A:N      read N holding / input registers        -> "ok 1234 00ff ..." (hex)
 *   w5:A:V             write coil A (V 0 or 1)                 -> "ok"
 *   w6:A:H             write register A with hex H             -> "ok"
 *   w15:A:BITS         write coils from A, BITS like 10110     -> "ok"
 *   w16:A:H,H,...      write registers from A                  -> "ok"
 *   w22:A:AND:OR       mask write register A (hex masks)       -> "ok"
 *   w23:RA:RN:WA:H,... write registers at WA, then read RN at RA -> "ok ..."
 *   raw:HEX            send the PDU HEX (function code first)  -> "ok <reply PDU in hex>"
 * A Modbus exception prints "exc N" with the exception code, any other failure "err <text>". */

#include <modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int parse_words(const char *text, uint16_t *out, int max) {
    int n = 0;
    while (*text && n < max) {
        char *end = NULL;
        out[n++] = (uint16_t)strtoul(text, &end, 16);
        if (*end != ',') break;
        text = end + 1;
    }
    return n;
}

static void report_failure(void) {
    if (errno > MODBUS_ENOBASE && errno <= MODBUS_ENOBASE + 11) { /* the exception codes */
        printf("exc %d\n", errno - MODBUS_ENOBASE);
    } else {
        printf("err %s\n", modbus_strerror(errno));
    }
}

static void print_bits(const uint8_t *bits, int n) {
    printf("ok");
    for (int i = 0; i < n; ++i) printf(" %d", bits[i] ? 1 : 0);
    printf("\n");
}

static void print_words(const uint16_t *words, int n) {
    printf("ok");
    for (int i = 0; i < n; ++i) printf(" %04x", words[i]);
    printf("\n");
}

static void run(modbus_t *ctx, const char *op) {
    static uint8_t bits[2000];
    static uint16_t words[125];
    int a = 0, n = 0;
    char arg[1024] = {0};
    if (sscanf(op, "slave:%d", &a) == 1) {
        modbus_set_slave(ctx, a);
        printf("ok\n");
    } else if (sscanf(op, "r1:%d:%d", &a, &n) == 2) {
        if (modbus_read_bits(ctx, a, n, bits) < 0) { report_failure(); return; }
        print_bits(bits, n);
    } else if (sscanf(op, "r2:%d:%d", &a, &n) == 2) {
        if (modbus_read_input_bits(ctx, a, n, bits) < 0) { report_failure(); return; }
        print_bits(bits, n);
    } else if (sscanf(op, "r3:%d:%d", &a, &n) == 2) {
        if (modbus_read_registers(ctx, a, n, words) < 0) { report_failure(); return; }
        print_words(words, n);
    } else if (sscanf(op, "r4:%d:%d", &a, &n) == 2) {
        if (modbus_read_input_registers(ctx, a, n, words) < 0) { report_failure(); return; }
        print_words(words, n);
    } else if (sscanf(op, "w5:%d:%d", &a, &n) == 2) {
        if (modbus_write_bit(ctx, a, n) < 0) { report_failure(); return; }
        printf("ok\n");
    } else if (sscanf(op, "w6:%d:%x", &a, &n) == 2) {
        if (modbus_write_register(ctx, a, (uint16_t)n) < 0) { report_failure(); return; }
        printf("ok\n");
    } else if (sscanf(op, "w15:%d:%1023s", &a, arg) == 2) {
        int count = (int)strlen(arg);
        for (int i = 0; i < count; ++i) bits[i] = arg[i] == '1';
        if (modbus_write_bits(ctx, a, count, bits) < 0) { report_failure(); return; }
        printf("ok\n");
    } else if (sscanf(op, "w16:%d:%1023s", &a, arg) == 2) {
        int count = parse_words(arg, words, 125);
        if (modbus_write_registers(ctx, a, count, words) < 0) { report_failure(); return; }
        printf("ok\n");
    } else if (strncmp(op, "w22:", 4) == 0) {
        unsigned and_mask = 0, or_mask = 0;
        if (sscanf(op, "w22:%d:%x:%x", &a, &and_mask, &or_mask) != 3) {
            printf("err bad operation\n");
            return;
        }
        if (modbus_mask_write_register(ctx, a, (uint16_t)and_mask, (uint16_t)or_mask) < 0) { report_failure(); return; }
        printf("ok\n");
    } else if (strncmp(op, "w23:", 4) == 0) {
        int ra = 0, rn = 0, wa = 0;
        uint16_t out[125];
        if (sscanf(op, "w23:%d:%d:%d:%1023s", &ra, &rn, &wa, arg) != 4) {
            printf("err bad operation\n");
            return;
        }
        int count = parse_words(arg, out, 121);
        if (modbus_write_and_read_registers(ctx, wa, count, out, ra, rn, words) < 0) { report_failure(); return; }
        print_words(words, rn);
    } else if (strncmp(op, "raw:", 4) == 0) {
        uint8_t req[MODBUS_MAX_PDU_LENGTH + 1];
        uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
        int len = 0;
        req[len++] = (uint8_t)modbus_get_slave(ctx);
        for (const char *h = op + 4; h[0] && h[1] && len < (int)sizeof req; h += 2) {
            unsigned byte = 0;
            sscanf(h, "%2x", &byte);
            req[len++] = (uint8_t)byte;
        }
        if (modbus_send_raw_request(ctx, req, len) < 0) { report_failure(); return; }
        int got = modbus_receive_confirmation(ctx, rsp);
        if (got < 0) { report_failure(); return; }
        const int header = modbus_get_header_length(ctx);
        if (rsp[header] & 0x80) {
            printf("exc %d\n", rsp[header + 1]);
            return;
        }
        printf("ok ");
        for (int i = header; i < got - (header == 1 ? 2 : 0); ++i) printf("%02x", rsp[i]);
        printf("\n");
    } else {
        printf("err bad operation %s\n", op);
    }
}

int main(int argc, char **argv) {
    modbus_t *ctx = NULL;
    int first = 0;
    if (argc >= 4 && strcmp(argv[1], "tcp") == 0) {
        ctx = modbus_new_tcp(argv[2], atoi(argv[3]));
        first = 4;
    } else if (argc >= 3 && strcmp(argv[1], "rtu") == 0) {
        ctx = modbus_new_rtu(argv[2], 115200, 'N', 8, 1);
        modbus_set_slave(ctx, 1);
        first = 3;
    } else {
        fprintf(stderr, "usage: %s tcp <host> <port> <op>... | rtu <device> <op>...\n", argv[0]);
        return 2;
    }
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) < 0) {
        printf("err connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = first; i < argc; ++i) {
        run(ctx, argv[i]);
        fflush(stdout);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
