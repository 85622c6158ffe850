// The vector extensions of the processor the process runs on, read once. The kernels that
// choose by them (Base64, the PCM conversion, the resampler) ask here.
#pragma once

namespace cpu {

struct Features {
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
};

const Features& features();

}  // namespace cpu
