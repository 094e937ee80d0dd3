/*
 * Loads ONNX Runtime as a shared library at run time, opens model files with it and runs them on
 * tensors in CPU memory. Runtime holds the API table, the environment and the memory description,
 * and each Session shares ownership of it so that these outlive the native session. Session::open
 * reads the model's input and output names; run wraps the caller's values, calls the model and
 * copies the results into new tensors. Failures come back from the C API as status objects and
 * leave here as error texts.
 */
#include "search/ort.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "search/ort_capi.h"

namespace halm::ort {

namespace {

using capi::OrtApi;
using capi::OrtStatus;

// Takes ownership of a status: empty text for success, else its message.
std::string status_text(const OrtApi* api, OrtStatus* st) {
  if (!st) return {};
  const char* m = api->GetErrorMessage(st);
  // The message belongs to the status, so it is copied before the release. An error without a
  // message gets a fixed text, because an empty result means success.
  std::string text = (m && *m) ? m : "unknown runtime error";
  api->ReleaseStatus(st);
  return text;
}

// Returns from the enclosing function on failure, so every native object made before a check needs
// an owner by then. The do-while makes it a single statement, which lets it follow an if without
// braces.
#define HALM_ORT_CHECK(api, call)                               \
  do {                                                          \
    if (OrtStatus* halm_st_ = (call)) return std::unexpected(status_text((api), halm_st_)); \
  } while (0)

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A link that cannot be read gives an empty path instead of an exception.
  return ec ? std::filesystem::path() : exe.parent_path();
}

// Threads for one run: enough to be quick, few enough that background
// indexing leaves the machine to its user.
int intra_op_threads() {
  // hardware_concurrency may answer 0 when the count is unknown, and the clamp turns that into 1.
  // Otherwise 6 gives 3 threads and 16 gives 4.
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw / 2, 1u, 4u));
}

// An empty shape is a scalar and gives 1, and {1, 3, 224, 224} gives 150528. A negative dimension
// counts as 0, so Session::run rejects such a shape if the tensor holds values.
std::size_t product(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= d < 0 ? 0 : static_cast<std::size_t>(d);
  return n;
}

}  // namespace

// ---- Tensor

Tensor Tensor::f32(std::vector<std::int64_t> shape, std::vector<float> values) {
  // Shape and values are not compared here; Session::run does that before it uses them as input.
  return Tensor(std::move(shape), std::move(values));
}
Tensor Tensor::i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
  return Tensor(std::move(shape), std::move(values));
}
std::size_t Tensor::element_count() const {
  return std::visit([](const auto& v) { return v.size(); }, data_);
}

// ---- Runtime

Result<std::shared_ptr<Runtime>> Runtime::load(const std::filesystem::path& library) {
  // The owner exists before anything is acquired, so an early return runs the destructor, which
  // releases whatever was created up to that point.
  std::shared_ptr<Runtime> rt(new Runtime());
  // Clears any older error, so the text read after a failed dlopen belongs to that call.
  dlerror();
  // RTLD_NOW resolves the symbols at once, so a missing one fails here and not in the middle of a
  // run. RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
  rt->handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!rt->handle_) {
    const char* e = dlerror();
    return std::unexpected(std::string("cannot load ONNX Runtime: ") + (e ? e : library.string()));
  }
  auto get_base = reinterpret_cast<capi::GetApiBaseFn>(dlsym(rt->handle_, capi::kGetApiBaseSymbol));
  if (!get_base) return std::unexpected(library.string() + " has no " + capi::kGetApiBaseSymbol);
  const capi::OrtApiBase* base = get_base();
  if (!base) return std::unexpected(library.string() + ": no API base");
  const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
  rt->version_ = version ? version : "?";
  // GetApi answers null when the library is too old for the requested version, which is why the
  // version text is fetched first for the message.
  rt->api_ = base->GetApi(capi::kApiVersion);
  if (!rt->api_)
    return std::unexpected("ONNX Runtime " + rt->version_ + " does not offer API version " +
                           std::to_string(capi::kApiVersion));
  const OrtApi* api = rt->api_;
  HALM_ORT_CHECK(api, api->CreateEnv(capi::kLogError, "halm", &rt->env_));
  HALM_ORT_CHECK(api, api->CreateCpuMemoryInfo(capi::kArenaAllocator, capi::kMemTypeDefault, &rt->cpu_));
  return rt;
}

Result<std::shared_ptr<Runtime>> Runtime::beside_executable() {
  // The result is kept for the life of the process, failure included: a library put in place later
  // is not noticed until a restart. Callers that arrive during the first load wait for it.
  static const Result<std::shared_ptr<Runtime>> once = load(executable_dir() / kLibraryName);
  return once;
}

Runtime::~Runtime() {
  // The API table is null if loading stopped early, and then there is nothing to release through
  // it.
  if (api_) {
    if (cpu_) api_->ReleaseMemoryInfo(cpu_);
    if (env_) api_->ReleaseEnv(env_);
  }
  // The library stays mapped: the runtime keeps threads and static state of its
  // own that must not lose their code under them.
}

// ---- Session

Result<Session> Session::open(std::shared_ptr<Runtime> runtime, const std::filesystem::path& model_file) {
  // Taken before the shared pointer is moved into the session below, after which runtime is empty.
  const OrtApi* api = runtime->api_;
  Session s;
  s.runtime_ = std::move(runtime);
  capi::OrtSessionOptions* opts = nullptr;
  HALM_ORT_CHECK(api, api->CreateSessionOptions(&opts));
  // Frees the options on every way out. The session does not need them once CreateSession has
  // returned.
  std::unique_ptr<capi::OrtSessionOptions, void (*)(capi::OrtSessionOptions*)> opts_guard(opts,
                                                                                         api->ReleaseSessionOptions);
  HALM_ORT_CHECK(api, api->SetIntraOpNumThreads(opts, intra_op_threads()));
  HALM_ORT_CHECK(api, api->CreateSession(s.runtime_->env_, model_file.c_str(), opts, &s.session_));

  capi::OrtAllocator* alloc = nullptr;
  HALM_ORT_CHECK(api, api->GetAllocatorWithDefaultOptions(&alloc));
  // OrtApi is a table of function pointers, so passing pointers to its members lets one body list
  // both inputs and outputs.
  auto names = [&](auto count_fn, auto name_fn, std::vector<std::string>& out) -> Result<void> {
    std::size_t n = 0;
    HALM_ORT_CHECK(api, (api->*count_fn)(s.session_, &n));
    for (std::size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      HALM_ORT_CHECK(api, (api->*name_fn)(s.session_, i, alloc, &name));
      out.emplace_back(name ? name : "");
      // The name was allocated by the runtime and must go back to the same allocator once copied.
      // A failed free is ignored, but status_text still releases its status.
      if (name) (void)status_text(api, api->AllocatorFree(alloc, name));
    }
    return {};
  };
  if (auto r = names(&OrtApi::SessionGetInputCount, &OrtApi::SessionGetInputName, s.inputs_); !r)
    return std::unexpected(r.error());
  if (auto r = names(&OrtApi::SessionGetOutputCount, &OrtApi::SessionGetOutputName, s.outputs_); !r)
    return std::unexpected(r.error());
  return s;
}

// The source's session pointer is set to null so that only one of the two objects releases the
// session.
Session::Session(Session&& o) noexcept
    : runtime_(std::move(o.runtime_)),
      session_(std::exchange(o.session_, nullptr)),
      inputs_(std::move(o.inputs_)),
      outputs_(std::move(o.outputs_)) {}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    // The old session must go before runtime_ is replaced: it is released through its own
    // runtime's API, and the assignment may drop the last reference to that runtime.
    if (session_) runtime_->api_->ReleaseSession(session_);
    runtime_ = std::move(o.runtime_);
    session_ = std::exchange(o.session_, nullptr);
    inputs_ = std::move(o.inputs_);
    outputs_ = std::move(o.outputs_);
  }
  return *this;
}

Session::~Session() {
  // The destructor body runs before the members are destroyed, so the runtime is still alive here.
  // A moved-from session holds null and is skipped.
  if (session_) runtime_->api_->ReleaseSession(session_);
}

bool Session::has_input(std::string_view name) const {
  return std::find(inputs_.begin(), inputs_.end(), name) != inputs_.end();
}
bool Session::has_output(std::string_view name) const {
  return std::find(outputs_.begin(), outputs_.end(), name) != outputs_.end();
}

Result<std::vector<Tensor>> Session::run(const std::vector<NamedTensor>& inputs,
                                         const std::vector<std::string>& outputs) const {
  const OrtApi* api = runtime_->api_;
  auto release_all = [api](std::vector<capi::OrtValue*>& vs) {
    for (auto* v : vs)
      if (v) api->ReleaseValue(v);
    vs.clear();
  };
  std::vector<capi::OrtValue*> in_values;
  // Null entries ask the runtime to allocate the outputs itself, and the cleanup below skips those
  // that were not filled.
  std::vector<capi::OrtValue*> out_values(outputs.size(), nullptr);
  // Releases the native values on every exit, early error returns included. It is declared after
  // both vectors, so it is destroyed before them.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    release_all(in_values);
    release_all(out_values);
  }};

  std::vector<const char*> in_names;
  for (const auto& in : inputs) {
    // The runtime gets only a pointer, a byte count and a shape, so a mismatch is caught here,
    // where the input can be named. Shape {2, 3} with 5 values is refused.
    if (product(in.tensor.shape()) != in.tensor.element_count())
      return std::unexpected("input " + in.name + ": shape does not match its values");
    void* data = nullptr;
    std::size_t bytes = 0;
    capi::ElementKind kind = capi::kElementUndefined;
    if (in.tensor.is_f32()) {
      // The values are not copied: the native tensor points into the caller's memory, which must
      // stay in place until Run returns. The cast is needed because the C function takes a pointer
      // to non-const data.
      data = const_cast<float*>(in.tensor.floats().data());
      bytes = in.tensor.floats().size() * sizeof(float);
      kind = capi::kElementFloat;
    } else {
      data = const_cast<std::int64_t*>(in.tensor.ints().data());
      bytes = in.tensor.ints().size() * sizeof(std::int64_t);
      kind = capi::kElementInt64;
    }
    capi::OrtValue* v = nullptr;
    HALM_ORT_CHECK(api, api->CreateTensorWithDataAsOrtValue(runtime_->cpu_, data, bytes, in.tensor.shape().data(),
                                                            in.tensor.shape().size(), kind, &v));
    // Stored right after creation, so a failure on a later input still releases this one.
    in_values.push_back(v);
    in_names.push_back(in.name.c_str());
  }
  std::vector<const char*> out_names;
  for (const auto& o : outputs) out_names.push_back(o.c_str());

  // The null argument selects default run options. Results arrive in the order the output names
  // were given, not in the model's own order.
  HALM_ORT_CHECK(api, api->Run(session_, nullptr, in_names.data(), in_values.data(), in_values.size(),
                               out_names.data(), out_names.size(), out_values.data()));

  std::vector<Tensor> result;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    capi::OrtValue* v = out_values[i];
    int is_tensor = 0;
    // A model can also output sequences or maps, which have no single shape or element type to
    // read.
    HALM_ORT_CHECK(api, api->IsTensor(v, &is_tensor));
    if (!is_tensor) return std::unexpected("output " + outputs[i] + " is not a tensor");
    capi::OrtTensorTypeAndShapeInfo* info = nullptr;
    HALM_ORT_CHECK(api, api->GetTensorTypeAndShape(v, &info));
    // The shape description is a separate native object, and the guard releases it on the error
    // returns below as well.
    std::unique_ptr<capi::OrtTensorTypeAndShapeInfo, void (*)(capi::OrtTensorTypeAndShapeInfo*)> info_guard(
        info, api->ReleaseTensorTypeAndShapeInfo);
    capi::ElementKind kind = capi::kElementUndefined;
    std::size_t rank = 0, count = 0;
    HALM_ORT_CHECK(api, api->GetTensorElementType(info, &kind));
    HALM_ORT_CHECK(api, api->GetDimensionsCount(info, &rank));
    std::vector<std::int64_t> shape(rank);
    HALM_ORT_CHECK(api, api->GetDimensions(info, shape.data(), rank));
    HALM_ORT_CHECK(api, api->GetTensorShapeElementCount(info, &count));
    void* data = nullptr;
    // An output with a zero dimension has no data to fetch. Its pointer stays null, so the copies
    // below are skipped too, as memcpy must not be given a null pointer.
    if (count > 0) HALM_ORT_CHECK(api, api->GetTensorMutableData(v, &data));
    if (kind == capi::kElementFloat) {
      // The values are copied out because the cleanup releases the native tensor when this
      // function returns.
      std::vector<float> vals(count);
      if (count > 0) std::memcpy(vals.data(), data, count * sizeof(float));
      result.push_back(Tensor::f32(std::move(shape), std::move(vals)));
    } else if (kind == capi::kElementInt64) {
      std::vector<std::int64_t> vals(count);
      if (count > 0) std::memcpy(vals.data(), data, count * sizeof(std::int64_t));
      result.push_back(Tensor::i64(std::move(shape), std::move(vals)));
    } else {
      // One unsupported output fails the whole call, and the results already converted are
      // dropped.
      return std::unexpected("output " + outputs[i] + " has element type " + std::to_string(static_cast<int>(kind)) +
                             "; only float and int64 outputs are read");
    }
  }
  return result;
}

}  // namespace halm::ort
