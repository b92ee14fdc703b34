// spdlog's own code, compiled once for every program of the build (its compiled-library mode);
// the console colour sink the default logger uses is in console_posix.cpp / console_windows.cpp.
//
// Debian's spdlog headers carry their definitions in *-inl.h files, included by every file that
// logs unless SPDLOG_COMPILED_LIB is defined. Header-only, each file that includes
// quorvin/common/logging.hpp compiled the whole logger (its pattern formatter and every flag's
// formatting) again: a third of the mqtt folder's compile time under the sanitizers, a tenth
// to a fifth of each tree's. With SPDLOG_COMPILED_LIB the headers declare only and this file
// holds the definitions, linked in statically like the header-only code was. fmt stays
// header-only (FMT_HEADER_ONLY): its share of each file's time is small. The sinks are class
// templates: the ones the agent and its tests use (and their single-threaded twins) are
// instantiated here, as spdlog's own library does.
#ifndef SPDLOG_COMPILED_LIB
#error "spdlog/library.cpp is compiled with SPDLOG_COMPILED_LIB (target quorvin_spdlog)"
#endif

#include <spdlog/async.h>
#include <spdlog/async_logger-inl.h>
#include <spdlog/cfg/helpers-inl.h>
#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/file_helper-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/details/thread_pool-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/basic_file_sink-inl.h>
#include <spdlog/sinks/rotating_file_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>
#include <spdlog/spdlog-inl.h>

#include <mutex>

template class spdlog::sinks::base_sink<std::mutex>;
template class spdlog::sinks::base_sink<spdlog::details::null_mutex>;

template class spdlog::sinks::basic_file_sink<std::mutex>;
template class spdlog::sinks::basic_file_sink<spdlog::details::null_mutex>;
template class spdlog::sinks::rotating_file_sink<std::mutex>;
template class spdlog::sinks::rotating_file_sink<spdlog::details::null_mutex>;

template class spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
template class spdlog::sinks::stdout_sink_base<spdlog::details::console_nullmutex>;
template class spdlog::sinks::stdout_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::stdout_sink<spdlog::details::console_nullmutex>;
template class spdlog::sinks::stderr_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::stderr_sink<spdlog::details::console_nullmutex>;
