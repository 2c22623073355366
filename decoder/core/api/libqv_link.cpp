// The decoder library is linked from its static pieces; this unit only gives the linker a source.
namespace qv_link_anchor {}
