// Keeps the platform library non-empty until its first stand-in lands.
namespace TLN::Platform { int platformLibraryAnchor = 0; }
