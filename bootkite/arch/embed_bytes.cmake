# cmake -DINPUT=file.bin -DOUTPUT=file.cpp -DSYMBOL=Name -DSIZE=n -P embed_bytes.cmake
# Writes the bytes of INPUT as `extern "C" const UINT8 Name[n]`; fails unless INPUT has n bytes.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _bytes "${_digits} / 2")
if(NOT _bytes EQUAL SIZE)
  message(FATAL_ERROR "${INPUT} holds ${_bytes} bytes, not ${SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " _list "${_hex}")
file(WRITE ${OUTPUT}
     "// Generated from ${INPUT} by bootkite/arch/embed_bytes.cmake: the AArch64 bytes as assembled.\n"
     "#include \"uefi/base.h\"\n\n"
     "extern \"C\" const UINT8 ${SYMBOL}[${SIZE}] = {${_list}};\n")
