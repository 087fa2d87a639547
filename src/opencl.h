// OpenCL back end, host side: one cached context per (platform, device), one
// compiled kernel per (number type, formula) inside it, the configuration
// record shared with the device program, uploads and tile execution.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <CL/cl.h>

#include "types.h"
#include "opencl_program.h"
#include "param.h"
#include "tile.h"

// the device program's array sizes
constexpr int MAX_PHASES = opencl_max_phases;
constexpr int MAX_LEVELS = 64;

// device-side matrix: row 0 column 0, row 0 column 1, row 1 column 0, row 1 column 1
template <typename T> struct mat2_cl
{
  T a, b, c, d;
};

// device-side BLA step, byte for byte the host's blaR2<T>; kept in step
// with struct blaR2 in cl-pre.cl
template <typename T> struct blaR2_cl
{
  mat2_cl<T> A;
  mat2_cl<T> B;
  T r2;
  cl_long l;
};

// kernel argument 0; every integer is 64 bits, little-endian; kept in step
// with struct config in cl-pre.cl
template <typename T> struct config_cl
{
  cl_long size;
  cl_long number_type;
  cl_long height;
  cl_long width;
  cl_long tile_height;
  cl_long tile_width;
  cl_long subframes;
  cl_long frame;
  cl_long Iterations;
  T ER2;
  cl_long PerturbIterations;
  cl_long transform_exponential_map;
  mat2_cl<T> transform_K;
  T pixel_spacing;
  T offset_x;
  T offset_y;
  cl_long number_of_phases;
  cl_long degree[MAX_PHASES];
  cl_long ref_size[MAX_PHASES];
  cl_long ref_start[MAX_PHASES];
  cl_long bla_size[MAX_PHASES];
  cl_long bla_levels[MAX_PHASES];
  cl_long bla_start[MAX_PHASES][MAX_LEVELS];
};

// the configuration buffer is sized for the widest real
union ufloat
{
  float f;
  double d;
  floatexp fe;
  softfloat sf;
};
constexpr std::size_t opencl_config_bytes = sizeof(config_cl<ufloat>);

// the device buffers of one context; a byte count of 0 goes with no buffer
struct opencl_buffers
{
  std::size_t ref_bytes = 0;
  cl_mem ref_device = nullptr;
  std::size_t bla_bytes = 0;
  cl_mem bla_device = nullptr;
  coord_t tile_width = 0;
  coord_t tile_height = 0;
  std::size_t RGB_bytes = 0;
  cl_mem RGB_device = nullptr;
  std::size_t N0_bytes = 0;
  cl_mem N0_device = nullptr;
  std::size_t N1_bytes = 0;
  cl_mem N1_device = nullptr;
  std::size_t NF_bytes = 0;
  cl_mem NF_device = nullptr;
  std::size_t T_bytes = 0;
  cl_mem T_device = nullptr;
  std::size_t DEX_bytes = 0;
  cl_mem DEX_device = nullptr;
  std::size_t DEY_bytes = 0;
  cl_mem DEY_device = nullptr;
  tile tile_host;
  // which reference and BLA computation (opencl_ref_computation,
  // opencl_bla_computation) the reference and BLA buffers hold; 0 for none
  std::uint64_t ref_id = 0;
  std::uint64_t bla_id = 0;
};

struct opencl_kernel
{
  number_type nt = nt_none;
  phybrid formula;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  std::size_t config_bytes = 0;
  cl_mem config_device = nullptr;
  void *config_host = nullptr;
  // entry 1 of each phase's orbit for the reference point of the render,
  // uploaded after orbits that end after entry 0 (the reference escaped
  // at once); two values of the number type per phase
  std::vector<unsigned char> entry1;
  int reference_count = 0;
};

struct opencl_context
{
  int platform = -1;
  int device = -1;
  cl_platform_id platform_id = nullptr;
  cl_device_id device_id = nullptr;
  bool supports_double = false;
  cl_context context = nullptr;
  cl_command_queue command_queue = nullptr;
  cl_event ready = nullptr; // chain tail
  std::vector<opencl_kernel *> kernels;
  opencl_buffers buffers;
  int reference_count = 0;
};

// prints "CL ERROR <code> <operation> <line>"
void opencl_error(cl_int err, const char *operation, int line);
// "<operation> failed with CL error <code>" for the last report made on the
// calling thread, or empty when it made none
std::string opencl_last_error();

// one OpenCL device as the runtime lists it
enum class opencl_device_kind { cpu, gpu, other };
struct opencl_device_info
{
  int platform;
  int device;
  std::string name;          // device name + " (" + platform name + ")"
  opencl_device_kind kind;   // cpu or gpu only when the type is exactly that
};
// every device of the first 64 platforms (the first 64 devices of each), in
// platform and device order; platforms or devices whose queries fail are
// skipped, and without a runtime the list is empty
std::vector<opencl_device_info> opencl_list_devices();

// the cache; null when the pair is held or cannot be set up, and then
// problem (when given) says why
opencl_context *opencl_get_context(int platform, int device, std::string *problem = nullptr);
void opencl_release_context(opencl_context *context);
// null when the type is not served, the formula cannot be represented or
// the build fails, and then problem (when given) says why
opencl_kernel *opencl_get_kernel(opencl_context *context, number_type nt, const param &par, std::string *problem = nullptr);
void opencl_release_kernel(opencl_context *context, opencl_kernel *kernel);
void *opencl_kernel_config_host(opencl_kernel *kernel);
bool opencl_get_buffers(opencl_context *context, std::size_t ref_bytes, std::size_t bla_bytes, coord_t tile_width, coord_t tile_height, bool raw);

// configuration record
template <typename T> bool opencl_initialize_config(config_cl<T> *config, number_type nt, const param &par);
// record size for nt (0 for a type without a kernel)
std::size_t opencl_config_size(number_type nt);
// fill the layout arrays from the stores of nt; byte counts the buffers need
std::size_t opencl_ref_layout(void *config, number_type nt);
std::size_t opencl_bla_layout(void *config, number_type nt);

// uploads and argument binding; false (after a CL ERROR report) on failure
bool opencl_upload_config(opencl_context *context, opencl_kernel *kernel);
bool opencl_upload_ref(opencl_context *context, opencl_kernel *kernel);
bool opencl_upload_bla(opencl_context *context, opencl_kernel *kernel);
bool opencl_set_kernel_arguments(opencl_context *context, opencl_kernel *kernel);

// tiles; false (after a CL ERROR report) when the launch or a mapping failed
bool opencl_render_tile(opencl_context *context, opencl_kernel *kernel, coord_t x, coord_t y, coord_t subframe);
tile *opencl_map_tile(opencl_context *context, bool *ok = nullptr);
void opencl_unmap_tile(opencl_context *context);
// blocks until every command enqueued on the context has completed
void opencl_wait(opencl_context *context);

// Number of the reference and BLA computations the stores hold: the render
// driver bumps them whenever it recomputes the stores, and a context uploads
// whenever its buffers hold another computation.
extern std::atomic<std::uint64_t> opencl_ref_computation;
extern std::atomic<std::uint64_t> opencl_bla_computation;
