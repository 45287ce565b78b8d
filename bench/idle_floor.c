/* The floor of the idle footprint: a bare program that does nothing but
 * sleep in a 1 s loop, as an idle service at its least would. */
#include <unistd.h>

int main(void) {
  for (;;) sleep(1);
}
