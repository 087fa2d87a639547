// The OpenCL device program: the two fixed texts compiled into the
// program, the per-phase code generated for a formula between them, the
// assembled source and its build options.
#pragma once

#include <string>
#include <vector>

#include "opencl_kernel.h"
#include "param.h"
#include "types.h"

// most formula phases: the size of the phase arrays of the configuration
// record, defined in the device program's prologue
constexpr int opencl_max_phases = quellorax_3_cl_max_phases;
// largest formula power the generator emits (the power is unrolled)
constexpr int opencl_max_power = 256;

// the prologue (number types, real layer, configuration record and the
// kernel up to its perturbation step) and the epilogue, byte for byte
const std::string &opencl_source_pre();
const std::string &opencl_source_post();

// the perturbation step of every phase as one braced block of device code
std::string hybrid_perturb_opencl(const std::vector<phybrid1> &per);

// empty when the device program can represent the formula, otherwise why
// not; check before building
std::string opencl_formula_error(const std::vector<phybrid1> &per);

// prologue, generated block and epilogue; c_str() is the NUL-terminated
// source handed to the runtime
std::string opencl_program_source(const std::vector<phybrid1> &per);

// "-DNUMBER_TYPE=<nt> -DHAVE_DOUBLE=<0|1>"
std::string opencl_build_options(number_type nt, bool have_double);
