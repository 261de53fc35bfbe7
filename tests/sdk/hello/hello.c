/* hello - the smallest complete plugin: it exports the five entry points
 * every plugin needs and notes each call in hello-<ID>.log beside the
 * executable, so that a test can see the core drive it. */
#include <stdio.h>
#include <vudezova-plugin.h>

#ifndef HELLO_ID
#define HELLO_ID 0x00090001u
#endif

#define EXPORT __attribute__((visibility("default")))

static void Note(const char* what) {
    char name[64];
    snprintf(name, sizeof name, "hello-%08X.log", (unsigned)HELLO_ID);
    FILE* f = fopen(name, "a");
    if (f != NULL) {
        fprintf(f, "%s\n", what);
        fclose(f);
    }
}

EXPORT int Load(void* in, void* out) {
    (void)in;
    struct _LoadParmsOut* lo = (struct _LoadParmsOut*)out;
    lo->id = HELLO_ID;
    Note("Load");
    return 0;
}

EXPORT int Open(void* in, void* out) {
    (void)in;
    (void)out;
    Note("Open");
    return 0;
}

EXPORT int IOCTL(void* in, void* out) {
    (void)out;
    char text[32];
    snprintf(text, sizeof text, "IOCTL %u", ((struct _IOCTLParmsIn*)in)->code);
    Note(text);
    return 0;
}

EXPORT int Close(void* in, void* out) {
    (void)in;
    (void)out;
    Note("Close");
    return 0;
}

EXPORT int Unload(void* in, void* out) {
    (void)in;
    (void)out;
    Note("Unload");
    return 0;
}

/* Not an entry point: must stay hidden. */
int hello_helper(void) { return HELLO_ID != 0; }
