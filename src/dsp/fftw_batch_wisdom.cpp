/*
 * Holds a block of FFTW planner knowledge as constant text, next to a test of whether the running
 * processor can use it. The two share no state, and nothing in the text enforces the test, so a
 * caller has to ask BatchWisdomApplies first and hand kFftwBatchWisdom to FFTW only on true. The
 * kernels named in the text are single-precision AVX ones of 8 to 64 points, in both directions,
 * which is why AVX is the one feature tested. This include also matters for linking: a const array
 * at namespace scope is private to its source file unless an extern declaration, here the
 * header's, comes first.
 */
#include "dsp/fftw_batch_wisdom.h"

namespace tessaleon {

// The answer is settled in two stages: the preprocessor decides whether the question can be asked
// at all, then the processor is queried at run time. An x86-64 machine with AVX2 gives true, since
// AVX2 includes AVX; one with only SSE gives false, and so does any ARM build. True speaks for the
// processor alone, not for the FFTW library in use, so importing the text can still fail
// afterwards. If the text is ever regenerated with kernels of another instruction set, the feature
// name tested here has to change with it.
bool BatchWisdomApplies() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Asked at run time because a generic x86-64 build may run on processors with or without AVX;
    // testing the __AVX__ macro would only report the compiler flags. The builtin returns an int
    // whose nonzero value need not be 1, hence the comparison. Its argument must be a string
    // literal. Code that runs before static constructors, such as an ifunc resolver, would have to
    // call __builtin_cpu_init first.
    return __builtin_cpu_supports("avx") != 0;
#else
    // Reached on processors that are not x86, and with compilers that do not define __GNUC__, such
    // as MSVC, even where the processor has AVX. False is the harmless answer there: wisdom
    // affects how FFTW plans a transform, not what the transform computes.
    return false;
#endif
}

// Printed by tessaleon_batch_wisdom with Debian's FFTW 3.3.10.
const char kFftwBatchWisdom[] = R"wisdom((fftw-3.3.10 fftwf_wisdom #x9e7d4dee #xdb14fed1 #x34bf76a4 #xeb6e8fdf
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x223b3f6a #x6f288494 #x3b6601de #x6db70615)
  (fftwf_codelet_n2fv_32_avx 0 #x11048 #x11048 #x0 #x8a4c5fa4 #xb54017ef #x048c03df #x4f290280)
  (fftwf_codelet_t2bv_64_avx 0 #x11048 #x11048 #x0 #x71b35416 #x033191ee #x08427f48 #x060813e0)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xa848b47e #xd4bf3cc7 #xc69c1072 #x8622aca8)
  (fftwf_codelet_t2bv_64_avx 0 #x11048 #x11048 #x0 #xd86f0fcc #x804581bb #x5ccfdfba #x14108c49)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xa94b369b #xa82aec99 #xd3c04473 #x46293dd0)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xa3495aa9 #xf53993ba #x2eab2d3d #x04bd8414)
  (fftwf_codelet_n2bv_16_avx 0 #x11048 #x11048 #x0 #x8305c0b2 #x2ea9c55a #x81af88b9 #x611fb25f)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x7f6707c8 #xed939050 #x28dca8f3 #xc81cccbe)
  (fftwf_codelet_t2bv_32_avx 0 #x11048 #x11048 #x0 #xb070d958 #x23f0478f #x95da449c #x52df1d59)
  (fftwf_codelet_t2fv_64_avx 0 #x11048 #x11048 #x0 #xae61b1c3 #x177770c9 #x40eb0a6d #x6c37dc28)
  (fftwf_codelet_n2bv_32_avx 0 #x11048 #x11048 #x0 #x99e60d73 #x0bde6d2d #xf46fd4b1 #xc03f9218)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x0370214a #xc64e0ad9 #x577c2e7f #xee9b414d)
  (fftwf_codelet_t2bv_64_avx 0 #x11048 #x11048 #x0 #xcba7659a #x85cc0088 #xec824aef #x09761f6b)
  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #xdd22ce6b #xc058516b #x4bb0f5e7 #xef08c653)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xa6598207 #x01b33060 #x42be80a7 #x44b12c45)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xf7935660 #xe6cea337 #x99047219 #x3e650b36)
  (fftwf_codelet_n2fv_32_avx 0 #x11048 #x11048 #x0 #x407181dc #x8a77cb1e #xa88df8c5 #xa32373b5)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x3f305060 #x82af80c7 #xdf001e85 #x30f613d2)
  (fftwf_codelet_t2fv_16_avx 0 #x11048 #x11048 #x0 #x1fca7b8b #xd35eda81 #x9824e7f9 #xaeb0609b)
  (fftwf_codelet_n2fv_8_avx 0 #x11048 #x11048 #x0 #x6af30f58 #x888f2b57 #xe7e2a33a #x9ba6b982)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xe63c3b19 #x49b1b6e2 #x44dd5c42 #x26391988)
  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #x96cf2056 #x16a3d8be #x981d2c53 #x21b955c9)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x7058dec0 #x635419c3 #x7ad8021e #x241badd6)
  (fftwf_codelet_t2bv_32_avx 0 #x11048 #x11048 #x0 #xcacacb3f #xdce22b41 #xfd3a834d #x4d2a40e3)
  (fftwf_codelet_t2bv_64_avx 0 #x11048 #x11048 #x0 #x889f271b #xfc322bc3 #x77dab9f2 #x358ba725)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xaf640565 #xafe5398b #x66fdb75d #x9b07d56d)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xe41406da #x5efcd442 #x11c9340e #x396f3840)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xc1c502a0 #xc779974b #xb233394a #xbc83c338)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x85b54e43 #x225a621d #xafac3c74 #x11b3753c)
  (fftwf_codelet_t2fv_16_avx 0 #x11048 #x11048 #x0 #xca5064fa #x47e8c0cb #xebe3d0b5 #x04ce18b0)
  (fftwf_codelet_t2fv_16_avx 0 #x11048 #x11048 #x0 #xf1073c0b #x60db1af1 #xb318095c #x6b13c157)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x39db6675 #x0c6d5c78 #x2fb29e4c #x985cd8fa)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x7fb49808 #xa4ee6ebb #xda664120 #xb71b968c)
  (fftwf_codelet_t2bv_64_avx 0 #x11048 #x11048 #x0 #x03dc504e #x71be6ab2 #x3c51de9c #x36729dc5)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xfabdae74 #xb137aad2 #xefb249d5 #x9b541683)
  (fftwf_codelet_t2bv_32_avx 0 #x11048 #x11048 #x0 #xda52941b #xdd10c528 #x02f7a1da #x527cb4b0)
  (fftwf_codelet_n2bv_8_avx 0 #x11048 #x11048 #x0 #x017d7382 #xbd6f3d64 #x1cc0b76d #x12cff5e6)
  (fftwf_codelet_n2bv_8_avx 0 #x11048 #x11048 #x0 #xbd7ff304 #x3b08865b #x47962b2b #xd1189ffa)
  (fftwf_codelet_t2fv_16_avx 0 #x11048 #x11048 #x0 #xe359ce76 #x45b2ac38 #xe60bef52 #xa2504c45)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x40fca38d #x05e58fdb #x9d849a92 #xfafe9632)
  (fftwf_codelet_t2bv_8_avx 0 #x11048 #x11048 #x0 #x2395b3e5 #x0ad37884 #x7ec4288d #xd838af9d)
  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #x2c50659a #x343a7df7 #xd727540d #xacfea1f9)
  (fftwf_codelet_t2bv_16_avx 0 #x11048 #x11048 #x0 #xc3754990 #x18874f42 #xc83a07a9 #xbef7639f)
  (fftwf_codelet_t2fv_64_avx 0 #x11048 #x11048 #x0 #x1837bde2 #xf771167e #x038f35de #x15881897)
  (fftwf_codelet_n2fv_8_avx 0 #x11048 #x11048 #x0 #x1ec42d7d #xf7b5dd14 #x67c339db #xeae50980)
  (fftwf_codelet_n2bv_8_avx 0 #x11048 #x11048 #x0 #x3c3f5102 #xa27b92c3 #x235c75ee #x2fe6d6a2)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x17807417 #x372a75ae #xc929422c #x405b0e89)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x41b5b756 #x607d1864 #x8ea26ba0 #x91229f20)
  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #x60f7dd6b #xe5962c71 #x960dc0f4 #x2fbec2ab)
  (fftwf_codelet_n2bv_32_avx 0 #x11048 #x11048 #x0 #x9eb2edbf #x922114ae #xb3ba36b9 #x31dd942c)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x828e5ade #x3e9d69c1 #x4e3dc049 #x93a4ba13)
  (fftwf_codelet_t2fv_8_avx 0 #x11048 #x11048 #x0 #xfeec02f8 #xbbf06357 #xb26e7a2b #xf7b9dcb8)
  (fftwf_codelet_n2bv_16_avx 0 #x11048 #x11048 #x0 #x09828f7b #x31d0c35d #xa617d809 #x4ccb96bd)
  (fftwf_codelet_n2fv_8_avx 0 #x11048 #x11048 #x0 #xa65d78bf #x28c8422e #x8fef6075 #xac0aeb71)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x2e9da7b5 #xfbc115fe #xc45d809a #x93082cd0)
  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #x2c63442b #xf68fb7b6 #xd703523d #x2aaeed17)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xdfca635d #xe3a21fdb #x99637062 #x87ad07f3)
  (fftwf_codelet_t2bv_16_avx 0 #x11048 #x11048 #x0 #x6d0e1c5d #x09d854ae #x351b4d23 #x49bb99dc)
  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #x52c39f68 #x8ecff395 #x52b7db83 #xfb49f3b3)
)
)wisdom";

}  // namespace tessaleon
