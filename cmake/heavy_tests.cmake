# Included by CTest once it has discovered a component's tests (`discovered_tests`).
#
# Most tests wait on sockets and timers, so CTest runs several per core. The suites below
# run whole programs side by side in real time (swarms, players, a browser, many engines)
# and keep a core busy for a minute or more each; started together on a small machine they
# starve one another past their deadlines. Each of their tests counts as `heavy_test_slots`
# of CTest's -j (scripts/test makes that the tests per core), so at most one of them runs
# per core, beside light tests or alone.
set(heavy_suites
  AgentEndToEnd BroadcastEndToEnd BrowserPlayback ChildLink ConnectionFlood ConnectStorm
  EngineFeed FakeManager HostileLocalClients MigrationForwarding MisbehavingParent
  MisbehavingPeerProgram ParentKill Program ProgramMemory QualitySwitch QvlSwarm QvlSwarmMisbehaving
  RealChainTest RealEngineRun SwarmKilled
  SwarmMisbehaving SwarmTwoAgents SystemRun TreeThreeNodes VeskPollutionTest
  ViewerAcquire ViewerHost ViewerPlays)

if(heavy_test_slots GREATER 1)
  foreach(test IN LISTS discovered_tests)
    # "Players/BrowserPlayback.PlaysFromAnotherOrigin/Engine_hlsjs": the suite is BrowserPlayback.
    string(REGEX REPLACE "\\..*" "" suite "${test}")
    string(REGEX REPLACE "^.*/" "" suite "${suite}")
    # CTest reads this file without a policy version, so no IN_LIST.
    list(FIND heavy_suites "${suite}" heavy)
    if(heavy GREATER -1)
      set_tests_properties("${test}" PROPERTIES PROCESSORS ${heavy_test_slots})
    endif()
  endforeach()
endif()
