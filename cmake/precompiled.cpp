// The file that the precompiled headers are compiled with (see OI_PRECOMPILED_HEADERS).
