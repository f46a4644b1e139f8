/* Links the installed library and does the typical run: two signals at
 * +1 MHz and -2.5 MHz, decimation 64, of a capture at 10 MHz.
 *   consumer CAPTURE OUTPUT_DIR */
#include <stdio.h>
#include <tessaleon.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int64_t frequencies[2] = {1000000, -2500000};
    const int32_t decimations[2] = {64, 64};
    TessaleonChannelizer* handle = InitKZW(10000000, argv[1], argv[2]);
    if (!AddSignals(handle, frequencies, decimations, 2)) {
        fprintf(stderr, "consumer: signals refused\n");
        return 1;
    }
    Start(handle);
    FreeKZW(handle);
    return 0;
}
