/* The Fortran-callable interface of the library: each function is the C function
 * of the same name in upper case with AF for Ac, adapting Fortran arguments.
 *
 * A Fortran caller declares these functions by including api/fortran/acp_fortran.inc
 * (installed beside this header), which writes out the kinds below, the hidden
 * lengths and the extra argument.
 *
 * Conventions:
 * - Every explicit argument is passed by reference. A handle is a 64-bit integer
 *   variable holding the handle's pointer value; it is never changed. Integer
 *   values and keys (letter i), locations, flags and AFSETMISSING's integer are read
 *   as 32-bit integers (a 64-bit variable there is read as its first 4 bytes),
 *   reals as doubles, a logical value or key (letter b) as its first byte.
 * - Handles, integer results and outputs and character counts come back as 64-bit
 *   integers (AFINITIALIZE's HRESULT as 32 bits); logical results and outputs are 1
 *   or 0 (64-bit, except AFARRAYVALUEATB, which writes its one-byte boolean into the
 *   first byte of the variable).
 * - The length of every character argument follows all explicit arguments as a
 *   64-bit integer, in argument order. Text results (AFGUID,
 *   AFTOPCONNECTIONSTRING) take their buffer and its length first.
 * - Where a key or value may be text, the letter that names it decides: when it is
 *   c, the hidden lengths follow the explicit arguments directly; otherwise the
 *   caller passes one more argument (conventionally a reference to an integer 0),
 *   which is never read (null, 0 or any address), and the hidden lengths follow
 *   it. Such trailing positions are declared below as AfSlot; the comment of each
 *   function says what goes in them.
 * - That letter lies at a fixed position p of the address: 0 for AFSETVAL's value
 *   letter, 1 for a key letter, 2 for an array's value letter (an array address is
 *   the letter a, the key letter, the value letter, a star and the GUID). As it
 *   says where the address's length is, it is read before that length is known:
 *   characters 0 to p of the address, in order, and nothing more of it until the
 *   length is known. So the caller must pass an address of at least p + 1
 *   characters (a well-formed one has at least 2 for AFSETVAL, 4 for the array
 *   functions). A shorter one is answered as malformed (nothing written, no
 *   call, 0 or -1), with nothing read past what shows it, where the arguments
 *   show it:
 *   . a null address;
 *   . a character before the letter that no address holds there: a NUL, or a
 *     first character other than a in an array address;
 *   . a character that lies past every trailing position where the address's
 *     length may be, each taken as a length (the extra argument's position too:
 *     it holds 0 when the argument is left out or passed as 0 by value); for
 *     AFARRAYAPPEND and AFARRAYSETVALUEAT, which read the key letter before they
 *     know their variant, those are s4, s5 and s6;
 *   . once the letter has said where the length is, a length that does not reach
 *     past the letter.
 *   Any other address shorter than p + 1 characters (a short text passed with the
 *   extra argument by reference, say) is read past its end, and its letter taken
 *   from whatever follows it there.
 * - Text inputs are copied, cut at their first NUL and trimmed of trailing blanks;
 *   text outputs are blank-padded and carry no NUL; a variable of length 0 asks
 *   for the text's full length.
 * - A record handle passed as a key or value (letter f) is the 64-bit variable
 *   holding it.
 * - No exception leaves a function: one raised inside answers the function's
 *   failure value (0, a null handle, blanks or nothing). The cancellation of the
 *   calling thread (pthread_cancel) at a cancellation point inside a function (in a
 *   database method among others, or in a notification callback that the database
 *   delivers at the end of AFSETVAL and the other changing calls) is not stopped:
 *   the thread ends as cancelled, and what the call held is let go on the way out.
 */
#ifndef ACP_API_FORTRAN_ACP_FORTRAN_H
#define ACP_API_FORTRAN_ACP_FORTRAN_H

#include <stddef.h>
#include <stdint.h>

#include "core/acp_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A trailing argument position that holds either the extra argument (never read)
 * or a hidden 64-bit length, depending on the deciding letter. */
typedef uintptr_t AfSlot;
/* A handle variable. */
typedef int64_t AfHandle;

/* ---- Start-up, handles, manager and database ----------------------------- */
ACP_EXPORT int32_t AFINITIALIZE(void);
ACP_EXPORT void AFUNINITIALIZE(void);
ACP_EXPORT void AFTESTNOTNULL(void);
ACP_EXPORT int64_t AFGETMANAGER(void);
ACP_EXPORT void AFRELEASE(const AfHandle* handle);
ACP_EXPORT int64_t AFGETTOP(const AfHandle* top);
ACP_EXPORT int64_t AFMGROPENDATABASE(const AfHandle* manager, const char* name, const int32_t* openFlag,
                                     size_t nameLength);
ACP_EXPORT int64_t AFMGRCREATEDATABASE(const AfHandle* manager, const char* name, size_t nameLength);
ACP_EXPORT int64_t AFTOPCREATERECORD(const AfHandle* top, const char* classGuid, size_t classGuidLength);
ACP_EXPORT int64_t AFTOPTOPRECORD(const AfHandle* top);
ACP_EXPORT void AFTOPPURGECACHE(const AfHandle* top);
ACP_EXPORT void AFTOPRECONNECT(const AfHandle* top);
ACP_EXPORT void AFTOPRENAME(const AfHandle* top, const char* name, size_t nameLength);
ACP_EXPORT void AFTOPCONNECTIONSTRING(char* result, size_t resultLength, const AfHandle* top);
ACP_EXPORT void AFGUID(char* result, size_t resultLength, const AfHandle* record);
/* AcDelete: 1 when the call deleted the record, 0 when it did not (the database
 * refused, memory ran out: the handle stays bound to its record; a bad or unbound
 * handle). acp_fortran.inc declares it as a function, which Fortran does not let a
 * CALL statement name: its caller takes the answer (ok = afdelete(rec)). Only a
 * caller that declares it as a subroutine itself may CALL it, the answer dropped. */
ACP_EXPORT int64_t AFDELETE(const AfHandle* record);

/* ---- Values ------------------------------------------------------------- */
ACP_EXPORT int64_t AFGETVALI(const AfHandle* record, const char* address, int64_t* value, size_t addressLength);
ACP_EXPORT int64_t AFGETVALB(const AfHandle* record, const char* address, int64_t* value, size_t addressLength);
ACP_EXPORT int64_t AFGETVALR(const AfHandle* record, const char* address, double* value, size_t addressLength);
ACP_EXPORT int64_t AFGETVALC(const AfHandle* record, const char* address, char* text, size_t addressLength,
                             size_t textLength);
ACP_EXPORT int64_t AFGETVALREF(const AfHandle* record, const char* address, size_t addressLength);
ACP_EXPORT void AFSETMISSING(const int32_t* missingInteger, const double* missingReal);
/* Letter c: s1 = len(address), s2 = len(value); else s1 = extra, s2 = len(address). */
ACP_EXPORT void AFSETVAL(const AfHandle* record, const char* address, const void* value, AfSlot s1, AfSlot s2);
ACP_EXPORT void AFCLEARVAL(const AfHandle* record, const char* address, size_t addressLength);

/* ---- Keyed arrays without a deciding letter ------------------------------ */
ACP_EXPORT int64_t AFARRAYVALUEATLOCATIONI(const AfHandle* record, const char* address, const int32_t* location,
                                           int64_t* value, size_t addressLength);
ACP_EXPORT int64_t AFARRAYVALUEATLOCATIONB(const AfHandle* record, const char* address, const int32_t* location,
                                           int64_t* value, size_t addressLength);
ACP_EXPORT int64_t AFARRAYVALUEATLOCATIONR(const AfHandle* record, const char* address, const int32_t* location,
                                           double* value, size_t addressLength);
ACP_EXPORT int64_t AFARRAYVALUEATLOCATIONC(const AfHandle* record, const char* address, const int32_t* location,
                                           char* text, size_t addressLength, size_t textLength);
ACP_EXPORT int64_t AFARRAYVALUEATLOCATIONREF(const AfHandle* record, const char* address, const int32_t* location,
                                             size_t addressLength);
ACP_EXPORT int64_t AFARRAYIDATLOCATIONI(const AfHandle* record, const char* address, const int32_t* location,
                                        int64_t* id, size_t addressLength);
ACP_EXPORT int64_t AFARRAYIDATLOCATIONB(const AfHandle* record, const char* address, const int32_t* location,
                                        int64_t* id, size_t addressLength);
ACP_EXPORT int64_t AFARRAYIDATLOCATIONR(const AfHandle* record, const char* address, const int32_t* location,
                                        double* id, size_t addressLength);
ACP_EXPORT int64_t AFARRAYIDATLOCATIONC(const AfHandle* record, const char* address, const int32_t* location,
                                        char* text, size_t addressLength, size_t textLength);
ACP_EXPORT int64_t AFARRAYIDATLOCATIONREF(const AfHandle* record, const char* address, const int32_t* location,
                                          size_t addressLength);
ACP_EXPORT int64_t AFARRAYLENGTH(const AfHandle* record, const char* address, size_t addressLength);
ACP_EXPORT void AFARRAYREMOVEATLOCATION(const AfHandle* record, const char* address, const int32_t* location,
                                        size_t addressLength);
ACP_EXPORT void AFARRAYCLEAR(const AfHandle* record, const char* address, const int32_t* flag, size_t addressLength);

/* ---- Keyed arrays with a deciding letter ---------------------------------
 * The fourth character of the address must be a star. Key letter (second
 * character) decides, unless the comment says value letter (third character).
 * Two slots: c: len(address), len(key); else extra, len(address). */
ACP_EXPORT int64_t AFARRAYVALUEATI(const AfHandle* record, int64_t* value, const char* address, const void* key,
                                   AfSlot s1, AfSlot s2);
ACP_EXPORT int64_t AFARRAYVALUEATB(const AfHandle* record, void* value, const char* address, const void* key,
                                   AfSlot s1, AfSlot s2);
ACP_EXPORT int64_t AFARRAYVALUEATR(const AfHandle* record, double* value, const char* address, const void* key,
                                   AfSlot s1, AfSlot s2);
/* Three slots: c: len(address), len(key), len(text); else extra, len(address), len(text). */
ACP_EXPORT int64_t AFARRAYVALUEATC(const AfHandle* record, const char* address, const void* key, char* text,
                                   AfSlot s1, AfSlot s2, AfSlot s3);
ACP_EXPORT int64_t AFARRAYVALUEATREF(const AfHandle* record, const char* address, const void* key, AfSlot s1,
                                     AfSlot s2);
ACP_EXPORT int64_t AFARRAYFINDID(const AfHandle* record, const char* address, const void* key, AfSlot s1,
                                 AfSlot s2);
/* Value letter decides. */
ACP_EXPORT int64_t AFARRAYFINDVALUE(const AfHandle* record, const char* address, const void* value, AfSlot s1,
                                    AfSlot s2);
ACP_EXPORT void AFARRAYREMOVEAT(const AfHandle* record, const char* address, const void* key, AfSlot s1,
                                AfSlot s2);
ACP_EXPORT void AFARRAYSETID(const AfHandle* record, const char* address, const int32_t* location, const void* key,
                             AfSlot s1, AfSlot s2);
/* Value letter decides. */
ACP_EXPORT void AFARRAYSETVALUEATLOCATION(const AfHandle* record, const char* address, const int32_t* location,
                                          const void* value, AfSlot s1, AfSlot s2);

/* ---- Typed append and set-value variants (the value letter decides) ------
 * NOID, NUMID, RECID: c: len(address), len(value); else extra, len(address).
 * CHID: c: len(address), len(key), len(value); else extra, len(address), len(key). */
ACP_EXPORT void AFARRAYAPPENDNOID(const AfHandle* record, const char* address, const void* value, AfSlot s1,
                                  AfSlot s2);
ACP_EXPORT void AFARRAYAPPENDNUMID(const AfHandle* record, const char* address, const void* key, const void* value,
                                   AfSlot s1, AfSlot s2);
ACP_EXPORT void AFARRAYAPPENDRECID(const AfHandle* record, const char* address, const void* key, const void* value,
                                   AfSlot s1, AfSlot s2);
ACP_EXPORT void AFARRAYAPPENDCHID(const AfHandle* record, const char* address, const void* key, const void* value,
                                  AfSlot s1, AfSlot s2, AfSlot s3);
ACP_EXPORT void AFARRAYSETVALUEATNUMID(const AfHandle* record, const char* address, const void* key,
                                       const void* value, AfSlot s1, AfSlot s2);
ACP_EXPORT void AFARRAYSETVALUEATRECID(const AfHandle* record, const char* address, const void* key,
                                       const void* value, AfSlot s1, AfSlot s2);
ACP_EXPORT void AFARRAYSETVALUEATCHID(const AfHandle* record, const char* address, const void* key,
                                      const void* value, AfSlot s1, AfSlot s2, AfSlot s3);

/* ---- Generic append and set-value: the key letter chooses the variant ----
 * Key letter c: exactly the CHID variant's arguments (a3 = value, s4..s6 its slots).
 * Key letter blank (append only), b, i, r, f: key, extra, value, then the variant's
 * two slots: a3 = extra, s4 = value, s5/s6 = c: len(address), len(value); else
 * extra, len(address). */
ACP_EXPORT void AFARRAYAPPEND(const AfHandle* record, const char* address, const void* key, AfSlot a3, AfSlot s4,
                              AfSlot s5, AfSlot s6);
ACP_EXPORT void AFARRAYSETVALUEAT(const AfHandle* record, const char* address, const void* key, AfSlot a3,
                                  AfSlot s4, AfSlot s5, AfSlot s6);

#ifdef __cplusplus
}
#endif

#endif /* ACP_API_FORTRAN_ACP_FORTRAN_H */
