/* The Cortex-M4 vector table and reset of the test board. With MIRAVEL_BARE_RESET the reset
 * clears .bss, runs main and stops, linking nothing of the C library's start-up; otherwise it
 * enters the C library's _start, which sets up semihosting for printf and exit. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern uint32_t __stack;
extern uint32_t __bss_start__;
extern uint32_t __bss_end__;
int main(void);
void _start(void);

void Reset_Handler(void) {
#ifdef MIRAVEL_BARE_RESET
    memset(&__bss_start__, 0, (size_t)((char*)&__bss_end__ - (char*)&__bss_start__));
    main();
    for (;;) {
    }
#else
    _start();
#endif
}

/* A fault ends the run with a failure rather than hanging it. */
static void Fault_Handler(void) {
#ifdef MIRAVEL_BARE_RESET
    for (;;) {
    }
#else
    exit(70);
#endif
}

__attribute__((section(".vectors"), used)) static void (*const kVectors[16])(void) = {
    (void (*)(void))(uintptr_t)&__stack,
    Reset_Handler,
    Fault_Handler, /* NMI */
    Fault_Handler, /* HardFault */
    Fault_Handler, /* MemManage */
    Fault_Handler, /* BusFault */
    Fault_Handler, /* UsageFault */
};
