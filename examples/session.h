/* The parts of the example engine session and what they share.
 *
 *   engine_example.cpp  the session, step by step: the engine's hierarchy, its EO
 *                       update and the account of every step
 *   session_ui.cpp      the user-interface side: makes the database with the typed
 *                       record classes and checks what the engine wrote back
 *   session_engine.c    the engine's C side: the database link's lookups, the C
 *                       interface and the class-method wrappers
 *   session_engine.f90  the engine's Fortran side: the calls the engine's own
 *                       Fortran code makes (database link, AF* functions, EO update)
 */
#ifndef ACP_EXAMPLES_SESSION_H
#define ACP_EXAMPLES_SESSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Attribute address strings the session reads and writes (type letter, '*', GUID). */
#define HEATER_OUTLET_T "r*4e87a2bd-421b-4b63-8ed8-79e387678252" /* block: set temperature, K */
#define HEATER_DUTY "r*80803248-6b52-4a49-9328-788e4e58db34"     /* block: heat duty, kW */
#define STREAM_T "r*89cff827-8c04-5c12-ab9c-898c3d56d857"        /* stream: temperature, K */
#define STREAM_FLOW "r*79fbb6b6-a715-595f-bc0c-66fda4887ce2"     /* stream: molar flow, kmol/s */
#define COLUMN_STAGES "r*a3f48323-85b8-50c1-ac08-6cef77496a4e"   /* column: number of stages */
#define STAGE_T_GUESS "r*d182c447-b58c-5f67-8fc3-1d55d2dcd4a1"   /* stage: temperature estimate, K */
#define STAGE_T "r*28ceb5f8-b75b-5f99-915f-572216c48ab8"         /* stage: temperature, K */
/* Keyed arrays of the example's own (any attribute GUID is a database attribute). */
#define FEED_FRACTIONS "acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53" /* stream: component -> mole fraction */
#define PROFILE "acr*5c1e7a93-2d4b-4f68-9a0c-3e5b7d9f1a24"        /* flowsheet: stage key -> temperature */
#define STATUS "acc*8f2a4c6e-1b3d-4a5f-9e7c-2d4f6a8b0c1e"         /* flowsheet: stage key -> status text */
#define RESULTS "acf*e3b5d7f9-2a4c-4e6b-8d0f-1a3c5e7b9d2f"        /* flowsheet: key -> results record */
#define RESULTS_CLASS "99A6BCBE-25D0-482E-AAF3-25D8D3F6EAAF"     /* column-analysis profile record */

#define FEED_FLOW 0.5          /* kmol/s */
#define FEED_CP 60.0           /* kJ/(kmol K) */
#define STAGES 3

/* The engine's hierarchy: block headers and containers. */
typedef struct {
  int64_t top, heater, feed, hotfeed, fc1, c101;
  int64_t stages[STAGES];
} SessionHierarchy;

/* The running account: a numbered step title, and one line per check. */
void SessionStep(const char* title);
void SessionCheck(int ok, const char* what);

/* What the stand-ins recorded: how many calls of a record method reached the
 * database; the sibling-library functions and events of the EO update, comma
 * separated into list. */
int SessionDatabaseSaw(const char* methodGuid);
void SessionSiblingCalls(char* list, int length);

/* The engine's C side (session_engine.c). */
void EngineFindRecords(const SessionHierarchy* h);
void EngineValues(const SessionHierarchy* h);

/* User-interface side. */
void UiMakeDatabase(const char* name);
void UiWriteFileName(const char* name);
void UiCheckResults(const char* name);

/* The engine's Fortran side (session_engine.f90): every argument by reference. */
void eng_open(int64_t* top);
void eng_heater(const int64_t* heater, const int64_t* feed, double* duty);
void eng_feed_fractions(const int64_t* feed, int32_t* count, double* sum);
void eng_stages(const int64_t* top, const int64_t* column, const int64_t* stages, const int32_t* count,
                double* temperatures);
int64_t eng_eo_update(const int64_t* cntr);
void eng_close(int64_t* top);

#ifdef __cplusplus
}
#endif

#endif
