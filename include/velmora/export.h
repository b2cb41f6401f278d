/*
 * Export control for the engine's C interface.
 *
 * Every folder is compiled with hidden visibility; a routine or data symbol
 * that other programs call by name is declared with KQ_EXPORT inside
 * KQ_EXTERN_C_BEGIN / KQ_EXTERN_C_END, keeping the name and argument order
 * the rest of the system knows it by.
 */
#ifndef VELMORA_EXPORT_H
#define VELMORA_EXPORT_H

#define KQ_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define KQ_EXTERN_C_BEGIN extern "C" {
#define KQ_EXTERN_C_END }
#else
#define KQ_EXTERN_C_BEGIN
#define KQ_EXTERN_C_END
#endif

#endif
