/* The boot core's part of the parking-stub run: copies the stub as the loader does (mailbox base
 * at offset 72, slots after the stub), starts every other core at the stub through PSCI CPU_ON,
 * checks that they wait while their slots are empty, fills slot n with pad n, wakes them with
 * SEV and prints one line per core to the PL011. Bare metal, MMU off: no C library, aligned
 * accesses only. */
#define UART 0x09000000ul
#define CORES 18
#define SLOTS 16

typedef unsigned long u64;
typedef unsigned int u32;

extern const unsigned char CoreParkingStub[80];
extern char park_pad0[], park_pad1[], park_pad2[], park_pad3[], park_pad4[], park_pad5[],
    park_pad6[], park_pad7[], park_pad8[], park_pad9[], park_pad10[], park_pad11[], park_pad12[],
    park_pad13[], park_pad14[], park_pad15[];

static unsigned char park_page[4096] __attribute__((aligned(4096)));
volatile u64 park_results[32][2];

static void put_char(char c) {
  while (*(volatile u32 *)(UART + 0x18) & 0x20) {
  }
  *(volatile u32 *)UART = (u32)c;
}

static void put_text(const char *s) {
  while (*s) {
    put_char(*s++);
  }
}

static void put_hex(u64 v) {
  put_text("0x");
  for (int shift = 60; shift >= 0; shift -= 4) {
    put_char("0123456789abcdef"[(v >> shift) & 0xF]);
  }
}

static u64 psci_cpu_on(u64 mpidr, u64 entry, u64 context) {
  register u64 x0 __asm__("x0") = 0xC4000003ul;
  register u64 x1 __asm__("x1") = mpidr;
  register u64 x2 __asm__("x2") = entry;
  register u64 x3 __asm__("x3") = context;
  __asm__ volatile("hvc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}

static void delay(u64 loops) {
  for (volatile u64 i = 0; i < loops; i++) {
  }
}

/* QEMU's virt machine with a GICv3 numbers 16 cores per cluster. */
static u64 mpidr_of(u32 index) {
  return ((u64)(index / 16) << 8) | (index % 16);
}

void park_main(void) {
  u64 *slots = (u64 *)(park_page + 80);
  for (int i = 0; i < 72; i += 4) {
    *(volatile u32 *)(park_page + i) = *(const u32 *)(CoreParkingStub + i);
  }
  *(volatile u64 *)(park_page + 72) = (u64)slots;
  for (int i = 0; i < SLOTS; i++) {
    slots[i] = 0;
  }
  __asm__ volatile("dsb sy\n ic iallu\n dsb sy\n isb" ::: "memory");

  for (u32 core = 1; core < CORES; core++) {
    /* A non-zero context: the stub must clear x0 before it branches. */
    u64 rc = psci_cpu_on(mpidr_of(core), (u64)park_page, 0xDEAD0000ul | core);
    if (rc != 0) {
      put_text("cpu_on failed for core ");
      put_hex(core);
      put_text("\n");
    }
  }
  delay(2000000);
  int early = 0;
  for (u32 core = 1; core < CORES; core++) {
    early += park_results[core][0] != 0;
  }
  put_text(early == 0 ? "parked cores waited\n" : "a core left an empty slot\n");

  char *pads[SLOTS] = {park_pad0,  park_pad1,  park_pad2,  park_pad3, park_pad4,  park_pad5,
                       park_pad6,  park_pad7,  park_pad8,  park_pad9, park_pad10, park_pad11,
                       park_pad12, park_pad13, park_pad14, park_pad15};
  for (int i = 0; i < SLOTS; i++) {
    *(volatile u64 *)&slots[i] = (u64)pads[i];
  }
  __asm__ volatile("dsb sy\n sev" ::: "memory");

  for (u64 tries = 0; tries < 2000; tries++) {
    int landed = 0;
    for (u32 core = 1; core < CORES; core++) {
      landed += park_results[core][0] != 0;
    }
    if (landed == CORES - 1) {
      break;
    }
    delay(10000);
  }
  for (u32 core = 1; core < CORES; core++) {
    put_text("core ");
    put_hex(mpidr_of(core));
    put_text(" slot ");
    put_hex(park_results[core][0] - 1);
    put_text(" registers ");
    put_hex(park_results[core][1]);
    put_text("\n");
  }
  put_text("park run done\n");
}
