// Anchor of the read-data library.
namespace pelmorix_readdata_anchor { int unused = 0; }
