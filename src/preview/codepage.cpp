/*
 * Turns a byte of printer text into a Unicode code point. Two independent selections matter here:
 * the code page, which decides bytes from 0x80 up through the escpos tables, and the international
 * set, which replaces twelve ASCII positions from a table kept here. The functions hold no state,
 * so the caller passes the current selection each time.
 */
#include "preview/detail/seams.h"

#include "escpos/escpos.h"

#include <iterator>

namespace qvx::preview::detail {

char32_t CodePageToUnicode(int page, std::uint8_t byte) {
    // Every table agrees on ASCII, even one the printer would not know.
    if (byte < 0x80) return byte;
    // The range is checked before the cast below, which would otherwise wrap page 256 to 0 and
    // decode with the wrong table.
    if (page < 0 || page > 255) return 0;
    return escpos::DecodeCodePageByte(static_cast<std::uint8_t>(page), byte).value_or(0);
}

// Searches the escpos list by its ESC t number, so a page outside 0 to 255 needs no check of its
// own.
bool KnownCodePage(int page) {
    for (const auto& p : escpos::CodePages())
        if (p.escposNumber == page) return true;
    return false;
}

char32_t InternationalCharacter(int set, std::uint8_t byte) {
    // The twelve ASCII positions that ESC R n gives other characters, in this order.
    static constexpr std::uint8_t kPositions[12] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D, 0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};
    // The row is the set number and the column is the index in kPositions, so both orders must
    // stay in step. For set 2, byte 0x5B is at index 3 and gives Ä.
    static constexpr char32_t kSets[][12] = {
        {U'#', U'$', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},                      // 0 U.S.A.
        {U'#', U'$', U'à', U'°', U'ç', U'§', U'^', U'`', U'é', U'ù', U'è', U'¨'},                        // 1 France
        {U'#', U'$', U'§', U'Ä', U'Ö', U'Ü', U'^', U'`', U'ä', U'ö', U'ü', U'ß'},                        // 2 Germany
        {U'£', U'$', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},                      // 3 U.K.
        {U'#', U'$', U'@', U'Æ', U'Ø', U'Å', U'^', U'`', U'æ', U'ø', U'å', U'~'},                        // 4 Denmark I
        {U'#', U'¤', U'É', U'Ä', U'Ö', U'Å', U'Ü', U'é', U'ä', U'ö', U'å', U'ü'},                        // 5 Sweden
        {U'#', U'$', U'@', U'°', U'\\', U'é', U'^', U'ù', U'à', U'ò', U'è', U'ì'},                     // 6 Italy
        {U'₧', U'$', U'@', U'¡', U'Ñ', U'¿', U'^', U'`', U'¨', U'ñ', U'}', U'~'},                        // 7 Spain I
        {U'#', U'$', U'@', U'[', U'¥', U']', U'^', U'`', U'{', U'|', U'}', U'~'},                        // 8 Japan
        {U'#', U'¤', U'É', U'Æ', U'Ø', U'Å', U'Ü', U'é', U'æ', U'ø', U'å', U'ü'},                        // 9 Norway
        {U'#', U'$', U'É', U'Æ', U'Ø', U'Å', U'Ü', U'é', U'æ', U'ø', U'å', U'ü'},                        // 10 Denmark II
        {U'#', U'$', U'á', U'¡', U'Ñ', U'¿', U'é', U'`', U'í', U'ñ', U'ó', U'ú'},                        // 11 Spain II
        {U'#', U'$', U'á', U'¡', U'Ñ', U'¿', U'é', U'ü', U'í', U'ñ', U'ó', U'ú'},                        // 12 Latin America
        {U'#', U'$', U'@', U'[', U'₩', U']', U'^', U'`', U'{', U'|', U'}', U'~'},                        // 13 Korea
        {U'#', U'$', U'Ž', U'Š', U'Đ', U'Ć', U'Č', U'ž', U'š', U'đ', U'ć', U'č'},                        // 14 Slovenia / Croatia
        {U'#', U'¥', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},                      // 15 China
        {U'#', U'₫', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},                      // 16 Vietnam
    };
    // The bound follows the table's size, so a row appended at the end becomes selectable without
    // a change here.
    if (set < 0 || set >= static_cast<int>(std::size(kSets))) return byte;
    for (int i = 0; i < 12; ++i)
        if (kPositions[i] == byte) return kSets[set][i];
    // Bytes outside the twelve positions, letters and digits among them, are the same in every
    // set.
    return byte;
}

}  // namespace qvx::preview::detail
