// The handful of ONNX Runtime C entry points halm calls, declared here so the
// build needs no runtime headers: the library is found and loaded at run time.
//
// The C API is one table of function pointers (OrtApi) that only ever grows at
// its end. Each member below sits at the slot index the runtime's public
// header gives it; the slots halm does not call are kept as opaque gaps, and
// the static_asserts at the end pin every named member to its index. All the
// slots used belong to the table's first, frozen version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halm::ort::capi {

// Opaque runtime objects.
struct OrtStatus;
// Handed around by pointer only, so the incomplete types are enough. ort.h forward-declares some
// of the same names in this namespace, and both places have to keep agreeing.
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;

// The API version requested from OrtGetApiBase()->GetApi: the runtime shipped
// beside the program (1.24) answers it.
inline constexpr std::uint32_t kApiVersion = 24;

// The fixed int underlying type gives these enums the size the C functions expect, and lets a
// variable hold a number that has no name here.
enum OrtLoggingLevel : int {
  kLogVerbose = 0,
  kLogInfo = 1,
  kLogWarning = 2,
  kLogError = 3,
  kLogFatal = 4,
};

// Arguments for CreateCpuMemoryInfo; the numbers are the runtime's own and cross the library
// boundary as they are.
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };

// Only the kinds halm exchanges are named. GetTensorElementType can report others for a model's
// output, so code that branches on the kind needs a path for unnamed numbers.
enum ElementKind : int {
  kElementUndefined = 0,
  kElementFloat = 1,
  kElementInt64 = 7,
};

using StatusPtr = OrtStatus*;

// Used only through the pointer GetApi returns, since the runtime's real table is longer than this
// declaration. Functions returning StatusPtr answer null on success; a non-null status belongs to
// the caller, who frees it with ReleaseStatus.
struct OrtApi {
  void* CreateStatus;                                                                  // 0
  int (*GetErrorCode)(const OrtStatus*);                                               // 1
  // The text lives inside the status, so copy it before calling ReleaseStatus.
  const char* (*GetErrorMessage)(const OrtStatus*);                                    // 2
  // The environment has to outlive the sessions created with it, so ReleaseEnv comes after their
  // ReleaseSession.
  StatusPtr (*CreateEnv)(OrtLoggingLevel level, const char* log_id, OrtEnv** out);     // 3
  // A gap's length is last slot minus first plus one, here 6 - 4 + 1 = 3. A wrong length shifts
  // every member after it, and a call would then go through another function's pointer.
  void* gap_4_6[3];                                                                    // 4..6
  // The path is plain char, which matches the runtime's path type on Linux; on Windows the API
  // takes wide characters.
  StatusPtr (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                             OrtSession** out);                                        // 7
  void* CreateSessionFromArray;                                                        // 8
  // run_options may be null for the defaults. An outputs entry that is null on entry is filled
  // with a value the runtime allocates, which the caller then frees with ReleaseValue.
  StatusPtr (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                   const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                   std::size_t output_count, OrtValue** outputs);                      // 9
  StatusPtr (*CreateSessionOptions)(OrtSessionOptions** out);                          // 10
  void* gap_11_23[13];                                                                 // 11..23
  // Takes effect through CreateSession, so it has to be called on the options before the session
  // is created. Zero leaves the thread count to the runtime.
  StatusPtr (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);          // 24
  void* gap_25_29[5];                                                                  // 25..29
  StatusPtr (*SessionGetInputCount)(const OrtSession* session, std::size_t* out);      // 30
  StatusPtr (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out);     // 31
  void* gap_32_35[4];                                                                  // 32..35
  // The name is allocated with the given allocator: copy it, then return it through AllocatorFree
  // with that same allocator. The same holds for SessionGetOutputName.
  StatusPtr (*SessionGetInputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                   char** out);                                        // 36
  StatusPtr (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                    char** out);                                       // 37
  void* gap_38_48[11];                                                                 // 38..48
  // Wraps the caller's buffer without copying, so the buffer must stay alive and in place until
  // the value is released. The length is in bytes, not elements: an int64 tensor of shape {1, 3}
  // needs 3 * 8 = 24.
  StatusPtr (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, std::size_t data_bytes,
                                              const std::int64_t* shape, std::size_t shape_len, ElementKind kind,
                                              OrtValue** out);                         // 49
  StatusPtr (*IsTensor)(const OrtValue* value, int* out);                              // 50
  // The pointer leads into memory the value owns and dies with ReleaseValue, so results are copied
  // out first.
  StatusPtr (*GetTensorMutableData)(OrtValue* value, void** out);                      // 51
  void* gap_52_59[8];                                                                  // 52..59
  StatusPtr (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ElementKind* out);        // 60
  StatusPtr (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);          // 61
  // The caller supplies room for n entries, with n taken from GetDimensionsCount.
  StatusPtr (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dims, std::size_t n);  // 62
  void* GetSymbolicDimensions;                                                         // 63
  // The product of the dimensions, 3 for shape {1, 3} and 1 for a scalar, which has none.
  StatusPtr (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 64
  // Creates a new info object for the caller, to be freed with ReleaseTensorTypeAndShapeInfo.
  StatusPtr (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);       // 65
  void* gap_66_68[3];                                                                  // 66..68
  StatusPtr (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);  // 69
  void* gap_70_75[6];                                                                  // 70..75
  StatusPtr (*AllocatorFree)(OrtAllocator* allocator, void* p);                        // 76
  void* AllocatorGetInfo;                                                              // 77
  // The default allocator belongs to the runtime and is not released by the caller.
  StatusPtr (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                     // 78
  void* gap_79_91[13];                                                                 // 79..91
  void (*ReleaseEnv)(OrtEnv*);                                                         // 92
  void (*ReleaseStatus)(OrtStatus*);                                                   // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                           // 94
  void (*ReleaseSession)(OrtSession*);                                                 // 95
  void (*ReleaseValue)(OrtValue*);                                                     // 96
  void* ReleaseRunOptions;                                                             // 97
  void* ReleaseTypeInfo;                                                               // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                   // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                                   // 100
  // Later slots are not declared: halm never reads past this point.
};

// Member order matters here as in OrtApi, but the asserts below do not cover this struct. GetApi
// answers null when the library does not support the requested version.
struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// The one symbol the library exports by name.
using GetApiBaseFn = const OrtApiBase* (*)();
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

// With 8-byte pointers, Run at index 9 must sit at byte 72. A mismatch stops the build and names
// the member and its slot.
#define HALM_ORT_SLOT(member, index) \
  static_assert(offsetof(OrtApi, member) == (index) * sizeof(void*), #member " is not at slot " #index)
// The single void* members are not listed; the checked members around them hold them in place.
HALM_ORT_SLOT(GetErrorCode, 1);
HALM_ORT_SLOT(GetErrorMessage, 2);
HALM_ORT_SLOT(CreateEnv, 3);
HALM_ORT_SLOT(CreateSession, 7);
HALM_ORT_SLOT(Run, 9);
HALM_ORT_SLOT(CreateSessionOptions, 10);
HALM_ORT_SLOT(SetIntraOpNumThreads, 24);
HALM_ORT_SLOT(SessionGetInputCount, 30);
HALM_ORT_SLOT(SessionGetOutputCount, 31);
HALM_ORT_SLOT(SessionGetInputName, 36);
HALM_ORT_SLOT(SessionGetOutputName, 37);
HALM_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
HALM_ORT_SLOT(IsTensor, 50);
HALM_ORT_SLOT(GetTensorMutableData, 51);
HALM_ORT_SLOT(GetTensorElementType, 60);
HALM_ORT_SLOT(GetDimensionsCount, 61);
HALM_ORT_SLOT(GetDimensions, 62);
HALM_ORT_SLOT(GetTensorShapeElementCount, 64);
HALM_ORT_SLOT(GetTensorTypeAndShape, 65);
HALM_ORT_SLOT(CreateCpuMemoryInfo, 69);
HALM_ORT_SLOT(AllocatorFree, 76);
HALM_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
HALM_ORT_SLOT(ReleaseEnv, 92);
HALM_ORT_SLOT(ReleaseStatus, 93);
HALM_ORT_SLOT(ReleaseMemoryInfo, 94);
HALM_ORT_SLOT(ReleaseSession, 95);
HALM_ORT_SLOT(ReleaseValue, 96);
HALM_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
// Checks the last declared member, so a wrong length in any gap above shows up here at the latest.
HALM_ORT_SLOT(ReleaseSessionOptions, 100);
#undef HALM_ORT_SLOT

}  // namespace halm::ort::capi
