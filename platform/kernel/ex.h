// Executive pool: tagged allocations with leak accounting and switchable failure for tests.
#pragma once

#include "nt_types.h"

typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
} POOL_TYPE;

// Allocates NumberOfBytes from the pool, remembered under Tag; NULL on failure. Paged pool may
// only be asked for at or below APC_LEVEL. The memory is not zeroed.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);

// Allocates without a tag of the caller's own.
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);

// Frees a pool block. Freeing anything else, or twice, is a verifier violation.
VOID ExFreePool(PVOID P);

// Frees a pool block that was allocated under Tag.
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
