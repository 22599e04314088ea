/* A module with a thread-local block of its own, 24 bytes, loaded with dlopen() so that glibc
 * gives each thread that touches it a copy from malloc, as it does for libLLVM's, which Mesa's
 * driver loads. */

__thread void* slots[3];

void* threadLocalBlock(void) { return slots; }

void holdOnlyHere(void* pointer) { slots[1] = pointer; }
