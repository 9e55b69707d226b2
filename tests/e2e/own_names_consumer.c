/* A C program ported from Windows, with shims of its own under Windows names and other
 * signatures, and functions of its own under libusb's names, as a program that drives another
 * device through libusb statically or wraps it would have. It is linked with its symbols
 * exported, as plug-in hosts are, so a library that imported those names would call these
 * instead of its own. Any of them called ends the program
 * with status 70; otherwise it switches outputs 1 and 3 and exits 0 when the module took it. */
#include <DllPelvane.h>

#include <stdio.h>
#include <stdlib.h>

static void Hijacked(const char* name) {
    fprintf(stderr, "own-names-consumer: the library called the program's own %s\n", name);
    exit(70);
}

char* ReadFile(const char* path) {
    Hijacked("ReadFile");
    return (char*)path;
}
int WriteFile(const char* path, const char* text) {
    (void)path;
    (void)text;
    Hijacked("WriteFile");
    return -1;
}
void CloseHandle(int descriptor) {
    (void)descriptor;
    Hijacked("CloseHandle");
}
double CreateFileA(double size) {
    Hijacked("CreateFileA");
    return size;
}
const char* DeviceIoControl(void) {
    Hijacked("DeviceIoControl");
    return "";
}
long GetLastError(long fallback) {
    Hijacked("GetLastError");
    return fallback;
}
int SetupDiGetClassDevsA(char kind) {
    Hijacked("SetupDiGetClassDevsA");
    return kind;
}
void* CreateEventA(void) {
    Hijacked("CreateEventA");
    return NULL;
}
const char* libusb_init(int level) {
    (void)level;
    Hijacked("libusb_init");
    return "";
}
int libusb_open(void) {
    Hijacked("libusb_open");
    return 0;
}
void libusb_submit_transfer(double when) {
    (void)when;
    Hijacked("libusb_submit_transfer");
}

int main(void) {
    bool done = OpenPelvane() && SendPelvane(0x05);
    ClosePelvane();
    puts(done ? "own-names-consumer: sent" : "own-names-consumer: not sent");
    return done ? 0 : 1;
}
