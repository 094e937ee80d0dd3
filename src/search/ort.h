// The ONNX Runtime layer: the runtime library loaded at run time, model files
// opened as sessions, and runs over named float / int64 tensors on the CPU.
//
//   auto rt = ort::Runtime::beside_executable();            // libonnxruntime.so.1 next to the program
//   auto s = ort::Session::open(*rt, cache / "model.onnx");
//   auto out = s->run({{"input_ids", ort::Tensor::i64({1, 3}, {101, 7592, 102})}}, {"last_hidden_state"});
//   const std::vector<float>& v = out->at(0).floats();
//
// Errors are texts (the runtime's own message where it gave one). A session may
// be run from several threads at once; callers that need one run at a time
// serialise themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halm::ort {

namespace capi {
struct OrtApi;
struct OrtEnv;
struct OrtSession;
struct OrtMemoryInfo;
}  // namespace capi

template <class T>
using Result = std::expected<T, std::string>;

// A dense tensor in row-major order.
class Tensor {
 public:
  static Tensor f32(std::vector<std::int64_t> shape, std::vector<float> values);
  static Tensor i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values);

  const std::vector<std::int64_t>& shape() const { return shape_; }
  bool is_f32() const { return std::holds_alternative<std::vector<float>>(data_); }
  bool is_i64() const { return std::holds_alternative<std::vector<std::int64_t>>(data_); }
  // The values; the caller checks the kind first.
  const std::vector<float>& floats() const { return std::get<std::vector<float>>(data_); }
  const std::vector<std::int64_t>& ints() const { return std::get<std::vector<std::int64_t>>(data_); }
  std::size_t element_count() const;

 private:
  friend class Session;
  Tensor(std::vector<std::int64_t> shape, std::variant<std::vector<float>, std::vector<std::int64_t>> data)
      : shape_(std::move(shape)), data_(std::move(data)) {}
  std::vector<std::int64_t> shape_;
  std::variant<std::vector<float>, std::vector<std::int64_t>> data_;
};

struct NamedTensor {
  std::string name;
  Tensor tensor;
};

// A loaded runtime library with its environment; lives as long as any session made from it.
class Runtime {
 public:
  // Loads the library at `library` (dlopen). Fails with a text naming what is missing.
  static Result<std::shared_ptr<Runtime>> load(const std::filesystem::path& library);
  // "libonnxruntime.so.1" in the executable's folder, loaded once per process;
  // a failure is remembered too (the library does not appear while running).
  static Result<std::shared_ptr<Runtime>> beside_executable();
  // The file name looked for beside the executable.
  static constexpr const char* kLibraryName = "libonnxruntime.so.1";

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The library's own version text, e.g. "1.24.3".
  const std::string& version() const { return version_; }
  // "ONNX Runtime " + version: how log lines and error texts name the runtime.
  std::string name() const { return "ONNX Runtime " + version_; }

 private:
  friend class Session;
  Runtime() = default;
  void* handle_ = nullptr;
  const capi::OrtApi* api_ = nullptr;
  capi::OrtEnv* env_ = nullptr;
  capi::OrtMemoryInfo* cpu_ = nullptr;
  std::string version_;
};

// One model file opened for inference on the CPU.
class Session {
 public:
  // Reads and prepares the model; fails with the runtime's text (a missing or
  // malformed file included).
  static Result<Session> open(std::shared_ptr<Runtime> runtime, const std::filesystem::path& model_file);

  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }
  bool has_input(std::string_view name) const;
  bool has_output(std::string_view name) const;
  const Runtime& runtime() const { return *runtime_; }

  // Runs the model on the named inputs and answers the named outputs in the
  // order asked. Only float and int64 outputs can be read back.
  Result<std::vector<Tensor>> run(const std::vector<NamedTensor>& inputs,
                                  const std::vector<std::string>& outputs) const;

 private:
  Session() = default;
  std::shared_ptr<Runtime> runtime_;
  capi::OrtSession* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace halm::ort
