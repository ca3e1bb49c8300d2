// Compiled only to make the precompiled header that library and program
// sources share.
