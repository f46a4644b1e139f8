/* Compares two 16-bit I/Q files: same length, every component within a
 * tolerance. Prints the largest difference.
 *   compare_iq A B TOLERANCE */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    FILE* a = fopen(argv[1], "rb");
    FILE* b = fopen(argv[2], "rb");
    if (a == NULL || b == NULL) {
        fprintf(stderr, "compare_iq: cannot open %s\n", a == NULL ? argv[1] : argv[2]);
        return 2;
    }
    const long tolerance = atol(argv[3]);
    long worst = 0, count = 0, differing = 0;
    unsigned char x[2], y[2];
    for (;;) {
        const size_t gotA = fread(x, 1, 2, a), gotB = fread(y, 1, 2, b);
        if (gotA != gotB) {
            fprintf(stderr, "compare_iq: %s and %s differ in length\n", argv[1], argv[2]);
            return 1;
        }
        if (gotA < 2) break;
        const long va = (short)(x[0] | (x[1] << 8)), vb = (short)(y[0] | (y[1] << 8));
        const long d = labs(va - vb);
        if (d > worst) worst = d;
        if (d != 0) ++differing;
        ++count;
    }
    printf("%s: %ld values, %ld differ, largest difference %ld\n", argv[2], count, differing, worst);
    return worst <= tolerance ? 0 : 1;
}
