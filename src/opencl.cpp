/*
 * Runs tile rendering on OpenCL devices, from listing them to mapping finished pixels into host
 * memory. A context and a compiled kernel are each lent to one user at a time and stay cached
 * after release, so later renders skip their setup. A render takes a context and a kernel, lays
 * out the orbits and BLA tables in the configuration record, sizes the buffers, uploads and sets
 * the arguments; then each tile is rendered, mapped and unmapped. Enqueued commands are linked
 * through one event per context, the chain tail, which the next command waits on. The layout calls
 * must precede the uploads, because the uploads take their offsets from the record.
 */
#include "opencl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "bla.h"
#include "engine.h"
#include "opencl_program.h"
#include "view.h"

// ---------------------------------------------------------------------------
// the configuration record's layout is a host-device format

#define QX_CONFIG_OFFSETS(T, ER2_, K_, PS_, OX_, OY_, NP_, DEG_, RS_, RST_, BS_, BL_, BST_, SIZE_) \
  static_assert(offsetof(config_cl<T>, size) == 0, "config layout"); \
  static_assert(offsetof(config_cl<T>, number_type) == 8, "config layout"); \
  static_assert(offsetof(config_cl<T>, height) == 16, "config layout"); \
  static_assert(offsetof(config_cl<T>, width) == 24, "config layout"); \
  static_assert(offsetof(config_cl<T>, tile_height) == 32, "config layout"); \
  static_assert(offsetof(config_cl<T>, tile_width) == 40, "config layout"); \
  static_assert(offsetof(config_cl<T>, subframes) == 48, "config layout"); \
  static_assert(offsetof(config_cl<T>, frame) == 56, "config layout"); \
  static_assert(offsetof(config_cl<T>, Iterations) == 64, "config layout"); \
  static_assert(offsetof(config_cl<T>, ER2) == ER2_, "config layout"); \
  static_assert(offsetof(config_cl<T>, PerturbIterations) == 80, "config layout"); \
  static_assert(offsetof(config_cl<T>, transform_exponential_map) == 88, "config layout"); \
  static_assert(offsetof(config_cl<T>, transform_K) == K_, "config layout"); \
  static_assert(offsetof(config_cl<T>, pixel_spacing) == PS_, "config layout"); \
  static_assert(offsetof(config_cl<T>, offset_x) == OX_, "config layout"); \
  static_assert(offsetof(config_cl<T>, offset_y) == OY_, "config layout"); \
  static_assert(offsetof(config_cl<T>, number_of_phases) == NP_, "config layout"); \
  static_assert(offsetof(config_cl<T>, degree) == DEG_, "config layout"); \
  static_assert(offsetof(config_cl<T>, ref_size) == RS_, "config layout"); \
  static_assert(offsetof(config_cl<T>, ref_start) == RST_, "config layout"); \
  static_assert(offsetof(config_cl<T>, bla_size) == BS_, "config layout"); \
  static_assert(offsetof(config_cl<T>, bla_levels) == BL_, "config layout"); \
  static_assert(offsetof(config_cl<T>, bla_start) == BST_, "config layout"); \
  static_assert(sizeof(config_cl<T>) == SIZE_, "config layout");

// The columns follow the macro's parameters from ER2 to the total size. With float, T takes four
// bytes and ER2 at 72 is followed by padding up to 80; the other three types take eight bytes and
// share one layout. The largest record, 35488 bytes, sets the size of the configuration buffer, so
// the 35464 bytes of the float record fit as well.
QX_CONFIG_OFFSETS(float, 72, 96, 112, 116, 120, 128, 136, 648, 1160, 1672, 2184, 2696, 35464)
QX_CONFIG_OFFSETS(double, 72, 96, 128, 136, 144, 152, 160, 672, 1184, 1696, 2208, 2720, 35488)
QX_CONFIG_OFFSETS(floatexp, 72, 96, 128, 136, 144, 152, 160, 672, 1184, 1696, 2208, 2720, 35488)
QX_CONFIG_OFFSETS(softfloat, 72, 96, 128, 136, 144, 152, 160, 672, 1184, 1696, 2208, 2720, 35488)
static_assert(opencl_config_bytes == 35488, "config buffer size");

#undef QX_CONFIG_OFFSETS

// opencl_upload_bla copies rows of blaR2<T> to the device byte for byte while computing sizes and
// offsets from blaR2_cl<T>, so the two must agree in size and in the place of their members. A
// change to one that is not made to the other stops the build here.
#define QX_BLA_LAYOUT(T) \
  static_assert(sizeof(blaR2_cl<T>) == sizeof(blaR2<T>), "BLA record layout"); \
  static_assert(offsetof(blaR2_cl<T>, B) == offsetof(blaR2<T>, B), "BLA record layout"); \
  static_assert(offsetof(blaR2_cl<T>, r2) == offsetof(blaR2<T>, r2), "BLA record layout"); \
  static_assert(offsetof(blaR2_cl<T>, l) == offsetof(blaR2<T>, l), "BLA record layout"); \
  static_assert(sizeof(mat2_cl<T>) == sizeof(mat2<T>), "matrix layout");
QX_BLA_LAYOUT(float)
QX_BLA_LAYOUT(double)
QX_BLA_LAYOUT(floatexp)
QX_BLA_LAYOUT(softfloat)
#undef QX_BLA_LAYOUT

// ---------------------------------------------------------------------------

std::atomic<std::uint64_t> opencl_ref_computation{0};
std::atomic<std::uint64_t> opencl_bla_computation{0};

namespace
{

// the last report of this thread: each device worker runs on a thread of its own
thread_local std::string last_error;

} // namespace

// The line number goes only to stderr; the stored text keeps the operation and the code. A later
// error on the same thread replaces it.
void opencl_error(cl_int err, const char *operation, int line)
{
  std::fprintf(stderr, "CL ERROR %d %s %d\n", int(err), operation, line);
  last_error = std::string(operation) + " failed with CL error " + std::to_string(int(err));
}

// A success does not clear the text, so it describes a failure only when read right after that
// failure and on the same thread.
std::string opencl_last_error()
{
  return last_error;
}

// A macro rather than a function, so that __LINE__ is the line of the failing call.
#define CL_ERROR(err, operation) opencl_error((err), (operation), __LINE__)

namespace
{

// Contexts stay listed after release, with a reference count of 0, and are found again by platform
// and device index.
std::vector<opencl_context *> cache;
// Held while the list is searched or extended and while a reference count is lowered.
std::mutex cache_mutex;

// a runtime without any platform (no ICD installed) reports this
const cl_int platform_not_found = -1001;

// Clearing the handle makes a second call harmless and marks the chain as empty.
void release_event(cl_event &e)
{
  if (e)
  {
    clReleaseEvent(e);
    e = nullptr;
  }
}

// the chain tail as a wait list
cl_uint wait_count(const opencl_context *c)
{
  return c->ready ? 1 : 0;
}

// Must agree with wait_count: OpenCL rejects an enqueue with a count of 0 and a non-null list, or
// the reverse.
const cl_event *wait_list(const opencl_context *c)
{
  return c->ready ? &c->ready : nullptr;
}

// a successful enqueue: its event becomes the chain tail
void advance(opencl_context *c, cl_event e)
{
  // The old tail can be released although the new command may still wait on it, since the runtime
  // keeps an event until the commands that depend on it are done.
  release_event(c->ready);
  c->ready = e;
}

// The same four types have a case in with_config and in opencl_config_size; a new kernel type has
// to be added to all three.
bool is_kernel_type(number_type nt)
{
  return nt == nt_float || nt == nt_double || nt == nt_floatexp || nt == nt_softfloat;
}

} // namespace

// Failures shorten the list instead of being reported: a platform or device that cannot be queried
// is left out, and without a runtime the list is empty.
std::vector<opencl_device_info> opencl_list_devices()
{
  std::vector<opencl_device_info> list;
  cl_platform_id platforms[64];
  cl_uint nplatforms = 0;
  if (clGetPlatformIDs(64, platforms, &nplatforms) != CL_SUCCESS)
  {
    return list;
  }
  // The runtime reports how many platforms exist, which may exceed the 64 that were stored, hence
  // the minimum. The device loop below does the same.
  for (cl_uint p = 0; p < std::min<cl_uint>(nplatforms, 64); ++p)
  {
    char platform_name[1024] = { 0 };
    if (clGetPlatformInfo(platforms[p], CL_PLATFORM_NAME, sizeof(platform_name), platform_name, nullptr) != CL_SUCCESS)
    {
      continue;
    }
    platform_name[sizeof(platform_name) - 1] = 0;
    cl_device_id devices[64];
    cl_uint ndevices = 0;
    if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 64, devices, &ndevices) != CL_SUCCESS || ndevices == 0)
    {
      continue;
    }
    for (cl_uint d = 0; d < std::min<cl_uint>(ndevices, 64); ++d)
    {
      char device_name[1024] = { 0 };
      cl_device_type type = 0;
      if (clGetDeviceInfo(devices[d], CL_DEVICE_NAME, sizeof(device_name), device_name, nullptr) != CL_SUCCESS ||
          clGetDeviceInfo(devices[d], CL_DEVICE_TYPE, sizeof(type), &type, nullptr) != CL_SUCCESS)
      {
        continue;
      }
      device_name[sizeof(device_name) - 1] = 0;
      // The type is a bit field compared as a whole, so accelerators and devices reporting several
      // bits are listed as other.
      const opencl_device_kind kind = type == CL_DEVICE_TYPE_CPU ? opencl_device_kind::cpu
        : type == CL_DEVICE_TYPE_GPU ? opencl_device_kind::gpu : opencl_device_kind::other;
      // The indices are positions in the runtime's own order, not in this list, so they stay valid
      // for opencl_get_context even when earlier entries were skipped.
      list.push_back(opencl_device_info{ int(p), int(d), std::string(device_name) + " (" + platform_name + ")", kind });
    }
  }
  return list;
}

namespace
{

// Returns a context with a reference count of 1, or null with the reason in problem. The lock is
// held throughout, so two threads asking for the same device cannot both create a context for it.
opencl_context *get_context(int platform, int device, std::string &problem)
{
  std::lock_guard<std::mutex> lock(cache_mutex);
  for (opencl_context *c : cache)
  {
    if (c->platform == platform && c->device == device)
    {
      // A context has one user at a time, because its buffers and its event chain belong to a
      // single render. A second request fails at once instead of waiting.
      if (c->reference_count > 0)
      {
        problem = "in use by another render";
        return nullptr;
      }
      c->reference_count = 1;
      return c;
    }
  }
  // Negative indices are refused before they can be used as subscripts; the upper bounds are
  // tested below, once the counts are known.
  if (platform < 0 || device < 0)
  {
    problem = platform < 0 ? "platform " + std::to_string(platform) + " does not exist"
                           : "platform " + std::to_string(platform) + " has no device " + std::to_string(device);
    return nullptr;
  }
  cl_platform_id platforms[64];
  cl_uint nplatforms = 0;
  cl_int err = clGetPlatformIDs(64, platforms, &nplatforms);
  if (err == platform_not_found)
  {
    problem = "no OpenCL runtime";
    return nullptr; // no runtime: the CPU renders alone
  }
  if (err != CL_SUCCESS)
  {
    CL_ERROR(err, "opencl_get_context");
    problem = opencl_last_error();
    return nullptr;
  }
  if (platform >= int(std::min<cl_uint>(64, nplatforms)))
  {
    problem = "platform " + std::to_string(platform) + " does not exist";
    return nullptr;
  }
  cl_device_id devices[64];
  cl_uint ndevices = 0;
  err = clGetDeviceIDs(platforms[platform], CL_DEVICE_TYPE_ALL, 64, devices, &ndevices);
  if (err != CL_SUCCESS)
  {
    CL_ERROR(err, "opencl_get_context");
    problem = opencl_last_error();
    return nullptr;
  }
  // With two devices, indices 0 and 1 pass and 2 is refused. An index of 64 or more is refused
  // too, as only 64 handles are fetched.
  if (device >= int(std::min<cl_uint>(64, ndevices)))
  {
    problem = "platform " + std::to_string(platform) + " has no device " + std::to_string(device);
    return nullptr;
  }
  opencl_context *c = new opencl_context();
  c->platform = platform;
  c->device = device;
  c->platform_id = platforms[platform];
  c->device_id = devices[device];
  // A preferred width of 0 is how a device reports that it has no double precision. A failed query
  // is treated the same way, which makes opencl_get_kernel refuse nt_double.
  cl_uint width = 0;
  if (clGetDeviceInfo(c->device_id, CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE, sizeof(width), &width, nullptr) != CL_SUCCESS)
  {
    width = 0;
  }
  c->supports_double = width > 0;
  const cl_context_properties properties[] = { CL_CONTEXT_PLATFORM, cl_context_properties(c->platform_id), 0 };
  c->context = clCreateContext(properties, 1, &c->device_id, nullptr, nullptr, &err);
  if (! c->context || err != CL_SUCCESS)
  {
    CL_ERROR(err, "opencl_get_context");
    problem = opencl_last_error();
    delete c;
    return nullptr;
  }
  // Properties of 0 give an in-order queue: commands run in the order they were enqueued even
  // where no wait list links them. opencl_upload_config relies on this.
  c->command_queue = clCreateCommandQueue(c->context, c->device_id, 0, &err);
  if (! c->command_queue || err != CL_SUCCESS)
  {
    problem = "the command queue could not be created (CL error " + std::to_string(int(err)) + ")";
    clReleaseContext(c->context);
    delete c;
    return nullptr;
  }
  // The context is listed only once it is complete, so the failure paths above can delete it
  // without touching the cache.
  c->reference_count = 1;
  cache.push_back(c);
  return c;
}

} // namespace

// Writes to problem only on failure and accepts a null pointer there.
opencl_context *opencl_get_context(int platform, int device, std::string *problem)
{
  std::string why;
  opencl_context *c = get_context(platform, device, why);
  if (! c && problem)
  {
    *problem = why;
  }
  return c;
}

// Only gives up the use. The queue, kernels and buffers remain with the context, and the next
// opencl_get_context for this device returns them.
void opencl_release_context(opencl_context *context)
{
  if (! context)
  {
    return;
  }
  std::lock_guard<std::mutex> lock(cache_mutex);
  context->reference_count -= 1;
}

// ---------------------------------------------------------------------------
// configuration record

template <typename T> bool opencl_initialize_config(config_cl<T> *config, number_type nt, const param &par)
{
  // Clears the padding and the unused array entries as well. The reference and BLA fields stay 0
  // until opencl_ref_layout and opencl_bla_layout fill them, so both have to run again after each
  // initialization.
  std::memset(static_cast<void *>(config), 0, sizeof(*config));
  const view_size s = rendered_size(par);
  const tile_grid grid = view_tiles(par);
  config->size = sizeof(*config);
  config->number_type = nt;
  config->height = s.height;
  config->width = s.width;
  config->tile_height = grid.array_height;
  config->tile_width = grid.array_width;
  config->subframes = par.p.image.subframes;
  config->frame = 0;
  config->Iterations = par.p.bailout.iterations;
  // Squared before the conversion to T: a radius of 100 is stored as 10000.
  config->ER2 = T(par.p.bailout.escape_radius * par.p.bailout.escape_radius);
  config->PerturbIterations = par.p.bailout.maximum_perturb_iterations;
  config->transform_exponential_map = par.p.transform.exponential_map ? 1 : 0;
  const mat2<T> K = view_transform<T>(par);
  config->transform_K.a = K.x[0][0];
  config->transform_K.b = K.x[0][1];
  config->transform_K.c = K.x[1][0];
  config->transform_K.d = K.x[1][1];
  config->pixel_spacing = T(pixel_spacing(par));
  const complex<T> offset = convert<T>(pixel_offset(par));
  config->offset_x = offset.x;
  config->offset_y = offset.y;
  // The per-phase arrays of the record have MAX_PHASES entries; the limit keeps the loop below
  // inside them, and number_of_phases then bounds the other loops over phases.
  const std::size_t phases = std::min<std::size_t>(par.p.formula.per.size(), MAX_PHASES);
  config->number_of_phases = cl_long(phases);
  for (std::size_t p = 0; p < phases; ++p)
  {
    config->degree[p] = par.p.formula.per[p].power;
  }
  return true;
}

// The template is defined in this source file, so other sources can link only to the types
// instantiated here.
template bool opencl_initialize_config<float>(config_cl<float> *, number_type, const param &);
template bool opencl_initialize_config<double>(config_cl<double> *, number_type, const param &);
template bool opencl_initialize_config<floatexp>(config_cl<floatexp> *, number_type, const param &);
template bool opencl_initialize_config<softfloat>(config_cl<softfloat> *, number_type, const param &);

// The size of the record for one number type, which may be less than the buffer holding it. The 0
// for other types makes opencl_upload_config return false.
std::size_t opencl_config_size(number_type nt)
{
  switch (nt)
  {
    case nt_float: return sizeof(config_cl<float>);
    case nt_double: return sizeof(config_cl<double>);
    case nt_floatexp: return sizeof(config_cl<floatexp>);
    case nt_softfloat: return sizeof(config_cl<softfloat>);
    default: return 0;
  }
}

namespace
{

// calls f(config_cl<T> *, Z, B) with the stores of the kernel types
template <typename R, typename F> R with_config(void *config, number_type nt, R fallback, F &&f)
{
  // f is a generic lambda compiled once per kernel type, and the type tag selects which one runs.
  // The tag must match the type the record was initialized with, as the cast from void is not
  // checked. R is taken from fallback, so callers pass a value of exactly the type they want back.
  switch (nt)
  {
    case nt_float: return f(static_cast<config_cl<float> *>(config), Zf, Bf);
    case nt_double: return f(static_cast<config_cl<double> *>(config), Zd, Bd);
    case nt_floatexp: return f(static_cast<config_cl<floatexp> *>(config), Zfe, Bfe);
    case nt_softfloat: return f(static_cast<config_cl<softfloat> *>(config), Zsf, Bsf);
    default: return fallback;
  }
}

// levels of a table that can be laid out
template <typename T> count_t table_levels(const blasR2<T> &t)
{
  // The smallest of the stated level count, the rows really present and the room in bla_start, so
  // that no index passes the end of either.
  return std::min<count_t>(std::min<count_t>(t.L, count_t(t.b.size())), MAX_LEVELS);
}

} // namespace

// Packs the orbits one after another and returns the bytes needed. Starts count values of T, two
// per complex entry, while sizes count entries. Orbits of 5 entries and 1 entry get sizes 5 and 2
// and starts 0 and 10; the total is 14 values, or 56 bytes in float.
std::size_t opencl_ref_layout(void *config, number_type nt)
{
  return with_config(config, nt, std::size_t(0), [&](auto *c, const auto &Z, const auto &)
  {
    using T = decltype(c->ER2);
    cl_long start = 0;
    for (cl_long p = 0; p < c->number_of_phases; ++p)
    {
      // A phase without a stored orbit gets size 0 and takes no room, but still has a valid start.
      cl_long size = std::size_t(p) < Z.size() ? cl_long(Z[std::size_t(p)].size()) : 0;
      // an orbit that ends after entry 0 goes on to its entry 1 on the device
      if (size == 1) size = 2;
      c->ref_size[p] = size;
      c->ref_start[p] = start;
      start += 2 * size;
    }
    return std::size_t(start) * sizeof(T);
  });
}

// Packs the rows of all tables into one array, phase by phase and level by level, and returns the
// bytes needed. Starts count records, not bytes: rows of 8, 4 and 2 records start at 0, 8 and 12,
// and the next phase begins at 14.
std::size_t opencl_bla_layout(void *config, number_type nt)
{
  return with_config(config, nt, std::size_t(0), [&](auto *c, const auto &, const auto &B)
  {
    using T = decltype(c->ER2);
    cl_long count = 0;
    for (cl_long p = 0; p < c->number_of_phases; ++p)
    {
      // A phase without a table keeps the zeros from the initialization, so opencl_upload_bla sees
      // no levels for it.
      if (std::size_t(p) >= B.size())
      {
        continue;
      }
      const auto &t = B[std::size_t(p)];
      const count_t levels = table_levels(t);
      c->bla_size[p] = t.M;
      c->bla_levels[p] = levels;
      for (count_t l = 0; l < levels; ++l)
      {
        c->bla_start[p][l] = count;
        count += cl_long(t.b[std::size_t(l)].size());
      }
    }
    return std::size_t(count) * sizeof(blaR2_cl<T>);
  });
}

// ---------------------------------------------------------------------------
// kernels

namespace
{

// Refills the host record and entry1 for a new parameter set. It is used for fresh and reused
// kernels alike, and it drops any earlier layout.
void initialize_config(opencl_kernel *k, const param &par)
{
  std::memset(k->config_host, 0, k->config_bytes);
  with_config(k->config_host, k->nt, false, [&](auto *c, const auto &, const auto &)
  {
    using T = decltype(c->ER2);
    const bool ok = opencl_initialize_config(c, k->nt, par);
    // The kernel object is not a template, so the first iterates are kept as raw bytes, one
    // complex<T> per phase. opencl_upload_ref takes them from here for orbits that store entry 0
    // alone.
    k->entry1.assign(std::size_t(c->number_of_phases) * sizeof(complex<T>), 0);
    for (cl_long p = 0; p < c->number_of_phases; ++p)
    {
      const complex<T> e = hybrid_reference_entry1<T>(par.p.formula, count_t(p), par.reference);
      std::memcpy(k->entry1.data() + std::size_t(p) * sizeof(e), &e, sizeof(e));
    }
    return ok;
  });
}

} // namespace

// Kernels are cached per context by number type and formula, since the source depends on the
// formula and the build options on the type. Anything else in par, such as the view or the
// iteration limit, reaches the device through the configuration record and needs no new build.
opencl_kernel *opencl_get_kernel(opencl_context *context, number_type nt, const param &par, std::string *problem)
{
  std::string ignored;
  // Binding to a local string when problem is null lets the failure paths write their reason
  // without testing the pointer.
  std::string &why = problem ? *problem : ignored;
  if (! context)
  {
    why = "no context";
    return nullptr;
  }
  if (! is_kernel_type(nt))
  {
    why = std::string("cannot render ") + (int(nt) >= 0 && int(nt) <= 5 ? nt_string[nt] : "this number type");
    return nullptr;
  }
  if (nt == nt_double && ! context->supports_double)
  {
    why = "no double precision, cannot render double";
    return nullptr;
  }
  for (opencl_kernel *k : context->kernels)
  {
    if (k->nt == nt && k->formula == par.p.formula)
    {
      if (k->reference_count > 0)
      {
        why = "in use by another render";
        return nullptr;
      }
      // The cached record still describes the previous render, so it is rebuilt before the kernel
      // is handed out.
      initialize_config(k, par);
      k->reference_count = 1;
      return k;
    }
  }
  // Tested before any source is generated, so an unsupported formula gives a readable reason
  // rather than a compiler log.
  const std::string error = opencl_formula_error(par.p.formula.per);
  if (! error.empty())
  {
    std::fprintf(stderr, "error: OpenCL %d.%d cannot render this formula: %s\n", context->platform, context->device, error.c_str());
    why = "cannot render this formula: " + error;
    return nullptr;
  }
  const std::string source = opencl_program_source(par.p.formula.per);
  const char *text = source.c_str();
  cl_int err = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(context->context, 1, &text, nullptr, &err);
  if (! program || err != CL_SUCCESS)
  {
    why = "the program could not be created (CL error " + std::to_string(int(err)) + ")";
    return nullptr;
  }
  const std::string options = opencl_build_options(nt, context->supports_double);
  err = clBuildProgram(program, 1, &context->device_id, options.c_str(), nullptr, nullptr);
  if (err != CL_SUCCESS)
  {
    std::string log = "(could not retrieve error log)";
    std::size_t bytes = 0;
    if (clGetProgramBuildInfo(program, context->device_id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &bytes) == CL_SUCCESS && bytes > 0)
    {
      // The extra zero byte ends the text even if the log comes back without a terminator.
      std::vector<char> buffer(bytes + 1, 0);
      if (clGetProgramBuildInfo(program, context->device_id, CL_PROGRAM_BUILD_LOG, bytes, buffer.data(), nullptr) == CL_SUCCESS)
      {
        log = buffer.data();
      }
    }
    std::fprintf(stderr, "error: OpenCL %d.%d source code:\n%s\n", context->platform, context->device, text);
    std::fprintf(stderr, "error: OpenCL %d.%d compile failed:\n%s\n", context->platform, context->device, log.c_str());
    clReleaseProgram(program);
    why = "the program did not build (the compiler's log is above)";
    return nullptr;
  }
  // The name must match the kernel function in the text built by opencl_program_source.
  cl_kernel kernel = clCreateKernel(program, "quellorax3", &err);
  if (! kernel || err != CL_SUCCESS)
  {
    CL_ERROR(err, "opencl_get_kernel");
    why = opencl_last_error();
    clReleaseProgram(program);
    return nullptr;
  }
  // Sized for the largest record rather than for nt; opencl_upload_config writes only the part
  // that nt uses.
  cl_mem config = clCreateBuffer(context->context, CL_MEM_READ_ONLY, opencl_config_bytes, nullptr, &err);
  if (! config || err != CL_SUCCESS)
  {
    CL_ERROR(err, "opencl_get_kernel");
    why = opencl_last_error();
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    return nullptr;
  }
  void *host = std::calloc(1, opencl_config_bytes);
  if (! host)
  {
    why = "out of host memory";
    clReleaseMemObject(config);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    return nullptr;
  }
  // From here the kernel object owns the program, the kernel, the buffer and the host record. The
  // failure paths above release what had been created up to that point.
  opencl_kernel *k = new opencl_kernel();
  k->nt = nt;
  k->formula = par.p.formula;
  k->program = program;
  k->kernel = kernel;
  k->config_bytes = opencl_config_bytes;
  k->config_device = config;
  k->config_host = host;
  initialize_config(k, par);
  k->reference_count = 1;
  context->kernels.push_back(k);
  return k;
}

// The compiled kernel stays in the context's list, ready for the next render with the same type
// and formula.
void opencl_release_kernel(opencl_context *context, opencl_kernel *kernel)
{
  (void) context;
  if (! kernel)
  {
    return;
  }
  std::lock_guard<std::mutex> lock(cache_mutex);
  kernel->reference_count -= 1;
}

// The memory holds a config_cl<T> for the kernel's own number type. Changes made through the
// pointer reach the device only with the next opencl_upload_config.
void *opencl_kernel_config_host(opencl_kernel *kernel)
{
  return kernel ? kernel->config_host : nullptr;
}

// ---------------------------------------------------------------------------
// buffers

namespace
{

// Points at a size and a handle inside opencl_buffers, so releasing or allocating through it
// updates the context itself. It must not outlive those buffers.
struct channel
{
  std::size_t *bytes;
  cl_mem *device;
  channel_bit_t bit; // of an output, -1 for the reference and BLA
};

// reference, BLA, then the outputs in the order of the kernel arguments and
// of for_each_tile_array
std::vector<channel> channels(opencl_buffers &b)
{
  // opencl_get_buffers, opencl_set_kernel_arguments, opencl_map_tile and opencl_unmap_tile all go
  // by position in this list, so an entry may be moved or added only together with the kernel's
  // parameters and for_each_tile_array.
  return {
    { &b.ref_bytes, &b.ref_device, -1 }, { &b.bla_bytes, &b.bla_device, -1 },
    { &b.RGB_bytes, &b.RGB_device, Channel_R }, { &b.N0_bytes, &b.N0_device, Channel_N0 },
    { &b.N1_bytes, &b.N1_device, Channel_N1 }, { &b.NF_bytes, &b.NF_device, Channel_NF },
    { &b.T_bytes, &b.T_device, Channel_T }, { &b.DEX_bytes, &b.DEX_device, Channel_DEX },
    { &b.DEY_bytes, &b.DEY_device, Channel_DEY } };
}

// Skips the reference and BLA entries at the front of the channel list.
const int first_output = 2;

void release_buffer(channel ch)
{
  if (*ch.device)
  {
    clReleaseMemObject(*ch.device);
  }
  *ch.device = nullptr;
  *ch.bytes = 0;
}

} // namespace

// Makes the buffers fit the next render and keeps those that already do. The byte counts come from
// opencl_ref_layout and opencl_bla_layout. Handles may change, so the kernel arguments must be set
// again afterwards.
bool opencl_get_buffers(opencl_context *context, std::size_t ref_bytes, std::size_t bla_bytes, coord_t tile_width, coord_t tile_height, bool raw)
{
  if (! context || tile_width <= 0 || tile_height <= 0)
  {
    return false;
  }
  opencl_buffers &b = context->buffers;
  // sizes that do not fit a byte count cannot be allocated
  if (std::uint64_t(tile_width) > SIZE_MAX / 12 / std::uint64_t(tile_height))
  {
    return false;
  }
  const std::size_t pixels = std::size_t(tile_width) * std::size_t(tile_height);
  std::vector<channel> ch = channels(b);
  // four-byte entries; colour always, the other outputs only when raw
  std::vector<std::size_t> need = { ref_bytes, bla_bytes };
  for (std::size_t i = first_output; i < ch.size(); ++i)
  {
    const bool wanted = ch[i].bit == Channel_R || raw;
    need.push_back(wanted ? 4 * std::size_t(tile_array_entries(ch[i].bit)) * pixels : 0);
  }
  // All releases come before the first allocation, so that old and new buffers need not fit on the
  // device together.
  for (std::size_t i = 0; i < ch.size(); ++i)
  {
    const std::size_t have = *ch[i].bytes;
    // A buffer is kept while it is large enough and at most twice the need: for 100 bytes, sizes
    // from 100 to 200 stay and 201 is released. A need of 0 releases whatever is there.
    if (have < need[i] || have > 2 * need[i] || (i >= std::size_t(first_output + 1) && ! raw))
    {
      release_buffer(ch[i]);
      // The id describes the contents of the buffer, so it must not outlive them.
      if (i == 0) b.ref_id = 0;
      if (i == 1) b.bla_id = 0;
    }
  }
  for (std::size_t i = 0; i < ch.size(); ++i)
  {
    // Kept buffers are left alone, and a need of 0 leaves a null handle, because OpenCL does not
    // create empty buffers.
    if (*ch[i].device || need[i] == 0)
    {
      continue;
    }
    cl_int err = CL_SUCCESS;
    const cl_mem_flags flags = i < std::size_t(first_output) ? CL_MEM_READ_ONLY : CL_MEM_WRITE_ONLY;
    cl_mem m = clCreateBuffer(context->context, flags, need[i], nullptr, &err);
    if (! m || err != CL_SUCCESS)
    {
      // On failure the buffers created so far stay recorded with their sizes, while the tile
      // dimensions keep their former values. The context is not ready to render until a later call
      // succeeds.
      if (m)
      {
        clReleaseMemObject(m);
      }
      return false;
    }
    *ch[i].device = m;
    *ch[i].bytes = need[i];
    if (i == 0) b.ref_id = 0;
    if (i == 1) b.bla_id = 0;
  }
  // opencl_render_tile takes its work size and origin from these, and opencl_map_tile the shape of
  // the host view.
  b.tile_width = tile_width;
  b.tile_height = tile_height;
  return true;
}

// ---------------------------------------------------------------------------
// uploads

namespace
{

// one chained non-blocking write; zero-length writes are skipped
bool write_buffer(opencl_context *c, cl_mem buffer, std::size_t offset, std::size_t bytes, const void *data, bool chained, const char *operation, int line)
{
  if (bytes == 0)
  {
    return true;
  }
  if (! buffer)
  {
    opencl_error(CL_INVALID_MEM_OBJECT, operation, line);
    return false;
  }
  cl_event e = nullptr;
  // The call returns before the data is read, so the source memory must stay alive and unchanged
  // until the write is done; opencl_wait ensures that. This holds for the host record, entry1, the
  // orbits and the BLA rows.
  const cl_int err = clEnqueueWriteBuffer(c->command_queue, buffer, CL_FALSE, offset, bytes, data,
    chained ? wait_count(c) : 0, chained ? wait_list(c) : nullptr, &e);
  if (err != CL_SUCCESS)
  {
    opencl_error(err, operation, line);
    return false;
  }
  advance(c, e);
  return true;
}

} // namespace

bool opencl_upload_config(opencl_context *context, opencl_kernel *kernel)
{
  const std::size_t bytes = opencl_config_size(kernel->nt);
  if (bytes == 0)
  {
    return false;
  }
  // Names no event to wait for and relies on the in-order queue instead. Its own event still
  // becomes the tail, so later commands wait for it.
  return write_buffer(context, kernel->config_device, 0, bytes, kernel->config_host, false, "opencl_upload_config", __LINE__);
}

// Needs the layout from opencl_ref_layout and a buffer of the size it returned. The orbits must
// not change in between, or the offsets no longer match them.
bool opencl_upload_ref(opencl_context *context, opencl_kernel *kernel)
{
  return with_config(kernel->config_host, kernel->nt, false, [&](auto *c, const auto &Z, const auto &)
  {
    using T = decltype(c->ER2);
    for (cl_long p = 0; p < c->number_of_phases && std::size_t(p) < Z.size(); ++p)
    {
      // For an orbit of one entry ref_size says 2, and the minimum keeps the write from reading
      // past the stored entry.
      const std::size_t stored = std::min(std::size_t(c->ref_size[p]), Z[std::size_t(p)].size());
      const std::size_t bytes = 2 * stored * sizeof(T);
      if (! write_buffer(context, context->buffers.ref_device, std::size_t(c->ref_start[p]) * sizeof(T), bytes,
                         Z[std::size_t(p)].data(), true, "opencl_upload_ref", __LINE__))
      {
        return false;
      }
      // entry 1 of an orbit that ends after entry 0
      if (stored == 1 && c->ref_size[p] == 2)
      {
        // Entry 1 lies two values of T behind entry 0: with a start of 10 in float it is written
        // at byte 48.
        const std::size_t at = std::size_t(p) * sizeof(complex<T>);
        if (kernel->entry1.size() < at + sizeof(complex<T>) ||
            ! write_buffer(context, context->buffers.ref_device, std::size_t(c->ref_start[p] + 2) * sizeof(T),
                           sizeof(complex<T>), kernel->entry1.data() + at, true, "opencl_upload_ref", __LINE__))
        {
          return false;
        }
      }
    }
    return true;
  });
}

// Needs the layout from opencl_bla_layout. The level count is read back from the record, so
// exactly the rows that were given a start are written.
bool opencl_upload_bla(opencl_context *context, opencl_kernel *kernel)
{
  return with_config(kernel->config_host, kernel->nt, false, [&](auto *c, const auto &, const auto &B)
  {
    using T = decltype(c->ER2);
    for (cl_long p = 0; p < c->number_of_phases && std::size_t(p) < B.size(); ++p)
    {
      const auto &t = B[std::size_t(p)];
      for (cl_long l = 0; l < c->bla_levels[p]; ++l)
      {
        const auto &row = t.b[std::size_t(l)];
        if (! write_buffer(context, context->buffers.bla_device, std::size_t(c->bla_start[p][l]) * sizeof(blaR2_cl<T>),
                           row.size() * sizeof(blaR2_cl<T>), row.data(), true, "opencl_upload_bla", __LINE__))
        {
          return false;
        }
      }
    }
    return true;
  });
}

bool opencl_set_kernel_arguments(opencl_context *context, opencl_kernel *kernel)
{
  // the configuration, then the buffers in channel order
  std::vector<cl_mem> args = { kernel->config_device };
  // The configuration is argument 0, the reference 1, BLA 2 and the seven outputs 3 to 9. An
  // output that was not allocated is passed as a null buffer.
  for (const channel &c : channels(context->buffers))
  {
    args.push_back(*c.device);
  }
  bool ok = true;
  for (cl_uint i = 0; i < cl_uint(args.size()); ++i)
  {
    // The call stands before ok in the condition, so the remaining arguments are still set after
    // one has failed.
    ok = clSetKernelArg(kernel->kernel, i, sizeof(cl_mem), &args[i]) == CL_SUCCESS && ok;
  }
  if (! ok)
  {
    CL_ERROR(-1, "opencl_set_kernel_arguments");
  }
  return ok;
}

// ---------------------------------------------------------------------------
// tiles

bool opencl_render_tile(opencl_context *context, opencl_kernel *kernel, coord_t x, coord_t y, coord_t subframe)
{
  // Queues one tile without waiting for it. The tile indices become pixel origins: with tiles 256
  // wide, x = 2 starts at column 512.
  const opencl_buffers &b = context->buffers;
  const cl_long y0 = y * b.tile_height;
  const cl_long x0 = x * b.tile_width;
  const cl_long s = subframe;
  // Arguments 10 to 12 follow the ten buffers of opencl_set_kernel_arguments. OpenCL takes the
  // argument values at the enqueue, so they can be changed for the next tile while this one is
  // still running.
  clSetKernelArg(kernel->kernel, 10, sizeof(cl_long), &y0);
  clSetKernelArg(kernel->kernel, 11, sizeof(cl_long), &x0);
  clSetKernelArg(kernel->kernel, 12, sizeof(cl_long), &s);
  // Rows are dimension 0 and columns dimension 1, in the same order as y0 and x0. The work-group
  // size is left to the runtime.
  const std::size_t global[2] = { std::size_t(b.tile_height), std::size_t(b.tile_width) };
  cl_event e = nullptr;
  const cl_int err = clEnqueueNDRangeKernel(context->command_queue, kernel->kernel, 2, nullptr, global, nullptr,
    wait_count(context), wait_list(context), &e);
  if (err != CL_SUCCESS)
  {
    CL_ERROR(err, "opencl_render_tile");
    return false;
  }
  advance(context, e);
  return true;
}

// Returns once the queue is empty. Call it before changing or freeing host memory that an upload
// may still be reading.
void opencl_wait(opencl_context *context)
{
  if (context && context->ready)
  {
    clWaitForEvents(1, &context->ready);
  }
  if (context && context->command_queue)
  {
    clFinish(context->command_queue);
  }
}

tile *opencl_map_tile(opencl_context *context, bool *ok)
{
  opencl_buffers &b = context->buffers;
  // Starts from null views, so an output without a device buffer stays null and opencl_unmap_tile
  // passes over it.
  b.tile_host = tile();
  b.tile_host.width = b.tile_width;
  b.tile_host.height = b.tile_height;
  std::vector<channel> ch = channels(b);
  bool mapped = true;
  std::size_t i = first_output;
  for_each_tile_array([&](channel_bit_t, auto *&view)
  {
    // The index advances before any early return, which keeps the list in step with
    // for_each_tile_array when an output is skipped.
    const channel &c = ch[i++];
    if (! *c.device)
    {
      return;
    }
    cl_int err = CL_SUCCESS;
    cl_event e = nullptr;
    // The pointer is returned at once, but its contents are valid only when the map event has
    // completed. Each map waits on the one before, so the single wait below covers them all.
    void *p = clEnqueueMapBuffer(context->command_queue, *c.device, CL_FALSE, CL_MAP_READ, 0, *c.bytes,
      wait_count(context), wait_list(context), &e, &err);
    if (! p || err != CL_SUCCESS)
    {
      CL_ERROR(err, "opencl_map_tile");
      mapped = false;
      return;
    }
    view = static_cast<std::remove_reference_t<decltype(view)>>(p);
    advance(context, e);
  }, b.tile_host);
  if (context->ready && clWaitForEvents(1, &context->ready) != CL_SUCCESS)
  {
    CL_ERROR(-1, "opencl_map_tile");
    mapped = false;
  }
  if (ok)
  {
    *ok = mapped;
  }
  // The result is not null even when a map failed, so callers have to look at ok. The tile belongs
  // to the context, and its arrays can be read until opencl_unmap_tile.
  return &b.tile_host;
}

// Pairs with opencl_map_tile and relies on the views that call left in tile_host. After a partly
// failed map it gives back just the arrays that were mapped.
void opencl_unmap_tile(opencl_context *context)
{
  opencl_buffers &b = context->buffers;
  std::vector<channel> ch = channels(b);
  std::size_t i = first_output;
  for_each_tile_array([&](channel_bit_t, auto *view)
  {
    const channel &c = ch[i++];
    if (! *c.device || ! view)
    {
      return;
    }
    cl_event e = nullptr;
    if (clEnqueueUnmapMemObject(context->command_queue, *c.device, view, wait_count(context), wait_list(context), &e) == CL_SUCCESS)
    {
      advance(context, e);
    }
  }, b.tile_host);
  // Waits until the unmaps are done, so that the next tile does not write to a buffer that is
  // still mapped.
  if (context->ready)
  {
    clWaitForEvents(1, &context->ready);
  }
}
