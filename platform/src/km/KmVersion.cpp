// Placeholder translation unit so the kernel library always has a source.
namespace tessivo_km_detail { int linked = 1; }
