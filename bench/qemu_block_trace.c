/* Records which translated blocks of one shared library a program executes under
 * qemu-user, in order, through qemu's TCG plug-in interface:
 *
 *   gcc -shared -fPIC -O2 -o qemu_block_trace.so bench/qemu_block_trace.c
 *   qemu-aarch64 -plugin ./qemu_block_trace.so,lib=Velmora.so,out=trace -d plugin PROGRAM ...
 *
 * Blocks are recognised by the library's file name (lib=, the end of the path in the
 * process's mappings, found when a block is translated), so the library may be loaded
 * with dlopen at any address. Writes two files:
 *   OUT.blocks  one line per distinct block: id, address in the library's file (the
 *               offset of its first instruction, which is its ELF address when the
 *               code segment starts at offset 0, as shared libraries here do),
 *               instruction count, then each instruction as its bytes in hex;
 *   OUT.seq     the executed block ids in order, little-endian uint32.
 * Everything outside the library (the host program, the C library) is not recorded.
 * The program runs on one thread.
 *
 * No header ships with the distribution's qemu, so the few declarations used are
 * written here, as the plug-in interface of qemu 7 and later defines them. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t; /* not read */

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

extern void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
extern void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                                 enum qemu_plugin_cb_flags flags, void* userdata);
extern size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
extern struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
extern const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
extern size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
extern void* qemu_plugin_insn_haddr(const struct qemu_plugin_insn* insn);
extern void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
extern void qemu_plugin_outs(const char* string);

EXPORT int qemu_plugin_version = 1;

/* The library's file mappings in this (qemu's own) process: the guest's code lives at
 * host addresses, mapped from the file. */
struct Mapping {
    uintptr_t start, end, offset;
};
static struct Mapping mappings[64];
static int mappingCount;
static const char* libraryName;

static void readMappings(void) {
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return;
    char line[4096];
    mappingCount = 0;
    const size_t nameLength = strlen(libraryName);
    while (fgets(line, sizeof line, f) && mappingCount < 64) {
        unsigned long start, end, offset;
        char perms[8];
        int path = 0;
        if (sscanf(line, "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms, &offset, &path) < 4 || !path) continue;
        char* name = line + path;
        name[strcspn(name, "\n")] = 0;
        const size_t length = strlen(name);
        if (length < nameLength || strcmp(name + length - nameLength, libraryName) != 0) continue;
        if (length > nameLength && name[length - nameLength - 1] != '/') continue;
        mappings[mappingCount++] = (struct Mapping){start, end, offset};
    }
    fclose(f);
}

/* The file offset of a host address inside the library, or -1. */
static long long fileOffset(uintptr_t host) {
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < mappingCount; ++k)
            if (host >= mappings[k].start && host < mappings[k].end)
                return (long long)(host - mappings[k].start + mappings[k].offset);
        if (pass == 0) readMappings(); /* a library loaded since */
    }
    return -1;
}

static FILE* blocksFile;
static FILE* seqFile;
static uint32_t blockCount;
static uint32_t buffer[1 << 16];
static size_t buffered;

static void onExecute(unsigned int vcpu, void* userdata) {
    (void)vcpu;
    buffer[buffered++] = (uint32_t)(uintptr_t)userdata;
    if (buffered == sizeof buffer / sizeof buffer[0]) {
        fwrite(buffer, sizeof buffer[0], buffered, seqFile);
        buffered = 0;
    }
}

static void onTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0) return;
    const long long at = fileOffset((uintptr_t)qemu_plugin_insn_haddr(qemu_plugin_tb_get_insn(tb, 0)));
    if (at < 0) return;
    /* A block translated again gets a new id; the reader merges equal ones. */
    const uint32_t block = blockCount++;
    fprintf(blocksFile, "%u %llx %zu", block, at, n);
    for (size_t k = 0; k < n; ++k) {
        const struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, k);
        const unsigned char* bytes = qemu_plugin_insn_data(insn);
        fputc(' ', blocksFile);
        for (size_t b = 0; b < qemu_plugin_insn_size(insn); ++b) fprintf(blocksFile, "%02x", bytes[b]);
    }
    fputc('\n', blocksFile);
    qemu_plugin_register_vcpu_tb_exec_cb(tb, onExecute, QEMU_PLUGIN_CB_NO_REGS, (void*)(uintptr_t)block);
}

static void onExit(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    fwrite(buffer, sizeof buffer[0], buffered, seqFile);
    fclose(seqFile);
    fclose(blocksFile);
    char line[96];
    snprintf(line, sizeof line, "traced_blocks %u\n", blockCount);
    qemu_plugin_outs(line);
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
    (void)info;
    const char* out = NULL;
    for (int k = 0; k < argc; ++k) {
        if (strncmp(argv[k], "lib=", 4) == 0) libraryName = argv[k] + 4;
        if (strncmp(argv[k], "out=", 4) == 0) out = argv[k] + 4;
    }
    if (!libraryName || !out) {
        fprintf(stderr, "qemu_block_trace: needs lib=NAME and out=PATH\n");
        return -1;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s.blocks", out);
    blocksFile = fopen(path, "w");
    snprintf(path, sizeof path, "%s.seq", out);
    seqFile = fopen(path, "wb");
    if (!blocksFile || !seqFile) {
        fprintf(stderr, "qemu_block_trace: cannot write %s\n", path);
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_atexit_cb(id, onExit, NULL);
    return 0;
}
