// Seen first by the pure libraries (*_proto): every Asio header includes
// this one, so any use of Asio there fails to compile.
#error "a pure library must not use Asio: move the code to the I/O library"
