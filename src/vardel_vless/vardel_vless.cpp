// Proxy-link library.
namespace vardel_vless {
int libraryVersion() { return 1; }
} // namespace vardel_vless
