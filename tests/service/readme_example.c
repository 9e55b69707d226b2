/* The C example of the README, as it stands there: outputs 1 on, the others off. */
#include <DllPelvane.h>
#include <stdio.h>

int main(void) {
    bool done = OpenPelvane() && SendPelvane(0x01);
    ClosePelvane();
    if (!done) fprintf(stderr, "switch: the module did not take the command\n");
    return done ? 0 : 1;
}
