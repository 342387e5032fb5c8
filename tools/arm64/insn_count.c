/* A user-mode emulator plugin that counts the guest instructions a program
 * executes and writes the total to a file when the program exits:
 *
 *   qemu-aarch64 -plugin ./libinsn_count.so,out=FILE [-L ROOT] PROGRAM ...
 *
 * Each translated block adds its instruction count to one counter each time
 * it runs (an inline add, no callback). Emulation is deterministic, so two
 * runs of a driver that differ only in how often they call a kernel give
 * that kernel's exact instruction count by subtraction; that is how the
 * stage-1 counts per byte are taken. Emulated wall time says nothing about
 * the speed of real hardware, instruction counts do a little.
 *
 * Written against version 1 of the plugin interface (QEMU 7.x), whose few
 * entry points used here are declared below so no emulator headers are
 * needed to build it: cc -shared -fPIC -O2 -o libinsn_count.so insn_count.c
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*tb_trans_cb)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*udata_cb)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, tb_trans_cb cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, udata_cb cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);

EXPORT int qemu_plugin_version = 1;

static uint64_t executed;
static char out_path[4096];

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
                                           qemu_plugin_tb_n_insns(tb));
}

static void on_exit(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  FILE *f = out_path[0] != '\0' ? fopen(out_path, "w") : NULL;
  fprintf(f != NULL ? f : stderr, "%llu\n", (unsigned long long)executed);
  if (f != NULL) {
    fclose(f);
  }
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *info, int argc,
                               char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      snprintf(out_path, sizeof out_path, "%s", argv[i] + 4);
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_exit, NULL);
  return 0;
}
