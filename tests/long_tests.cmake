# SPDX-License-Identifier: BSD-2-Clause
# Read by ctest after the discovered tests: the longest of them, with their
# seconds under ASan or TSan on a loaded 2-core machine as a COST, so that a
# parallel run starts them first instead of finishing on one of them alone
# while the other cores idle.  ctest's own record of the last run's times,
# where there is one, takes over from these; a name not (or no longer) in
# the run is ignored.  A parameterised test's name ends with its parameter,
# as gtest lists it.
foreach(entry
    "RepairReach.NoWrongFileIsEverAcceptedFarBeyondReach=70"
    "RepairReach.TPlusOneErrorsInOneBlockComeBackForEveryCode=47"
    "EntryCodec.StreamedDecodeAheadGivesWhatOneThreadGives=46"
    "Modes/IndexFlips.EveryHeaderAndPathBitIsCorrectedOrReportedByEntry/d  # GetParam() = \"-d\"=43"
    "Modes/IndexFlips.EveryHeaderAndPathBitIsCorrectedOrReportedByEntry/r  # GetParam() = \"-r\"=37"
    "FuzzReplay.TruncationsAndHeaderBitFlipsOfSmallArchives=37"
    "Threads.StreamedEntriesAreFinishedInOrderForEveryCount=32"
    "StreamedEntries.EveryWorkerCountWritesTheSameBytes=31"
    "RepairReach.LongBlockWithTPlusOneErrorsComesBackAtEverySmallT=18"
    "StreamedEntries.CompressedBigFilesGetTheCodecsBytes=17"
    "EntryWriter.EveryStrategyWritesTheBytesOfWholeEncodingAndReadsBack=16"
    "EntryCodec.StreamedDecodeAgreesAcrossBlocksPiecesAndDamage=14"
    "Modes/IndexFlips.EveryHeaderAndPathBitIsCorrectedOrReportedByEntry/t  # GetParam() = \"-t\"=12"
    "Modes/IndexFlips.EveryHeaderAndPathBitIsCorrectedOrReportedByEntry/tree  # GetParam() = \"-tr\"=10"
    "Progress.StatusLineOnATerminalOnly=9"
    "Heal.LargeRecordOfEitherVersion=9"
    "Extract.DecompressionBombWithoutASizeBoundIsHandledInBoundedMemory=8")
  string(FIND "${entry}" "=" at REVERSE)
  string(SUBSTRING "${entry}" 0 ${at} name)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${entry}" ${at} -1 cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endforeach()
