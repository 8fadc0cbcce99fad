#pragma once
// Force-included in the sanitizer tree. Asio 1.22.1 recycles handler and
// coroutine-frame memory through per-thread caches, which would hide a
// use-after-free from AddressSanitizer; turning that off needs
// ASIO_DISABLE_SMALL_BLOCK_RECYCLING, whose code path in this Asio version
// calls aligned_new/aligned_delete unqualified from a namespace that cannot
// see them. These declarations make them visible there.
#ifdef __cplusplus
#include <asio/detail/memory.hpp>
namespace asio_handler_alloc_helpers {
using asio::aligned_delete;
using asio::aligned_new;
}  // namespace asio_handler_alloc_helpers
#endif
