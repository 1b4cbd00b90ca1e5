//+------------------------------------------------------------------+
//| PelorinEchoExpert.mq5: serves requests from a millisecond timer.  |
//+------------------------------------------------------------------+
// Answers every request on ServerPort with "HELLO <request> !!!", as
// PelorinServer does. examples/pelorin_peer.py is a client for it.
//
// The timer only ever asks whether a request is waiting and answers the
// ones that are: no call here can block, so the expert never holds up its
// chart, and it stops at once when the terminal asks it to. The 64-bit
// terminal's strategy tester fires timer events too, and runs in the
// terminal's process: a tested copy shares the DLL's slots with live ones,
// so give it a port of its own.

#include <Pelorin.mqh>

input string ServerPort = "5555";  // port to serve on all interfaces
input int TimerMs = 10;            // how often waiting requests are answered

int server_id = -1;

int OnInit()
{
   // A DLL call that is not allowed stops the program with a critical
   // error: ask first, and say what to do.
   if(!MQLInfoInteger(MQL_DLLS_ALLOWED))
     {
      Print("Allow DLL imports for this expert (its Common tab) and attach it again.");
      return INIT_FAILED;
     }
   if(Pelorin_init() != 0)
     {
      Print("Pelorin_init failed: ", PelorinErrorText());
      return INIT_FAILED;
     }
   server_id = CreateServerRetrying(ServerPort);
   if(server_id < 0)
     {
      Print("cannot serve port ", ServerPort, ": ", PelorinErrorText());
      Pelorin_deinit();
      return INIT_FAILED;
     }
   EventSetMillisecondTimer(TimerMs);
   return INIT_SUCCEEDED;
}

// On a chart or timeframe change the terminal deinitialises the expert and
// initialises it again at once: the port the old server just gave back can
// stay refused for a few milliseconds, so try for up to half a second.
int CreateServerRetrying(string port)
{
   int id = PelorinServerCreate(port);
   for(int attempt = 0; id < 0 && attempt < 50; attempt++)
     {
      Sleep(10);
      id = PelorinServerCreate(port);
     }
   return id;
}

void OnTimer()
{
   // A bounded number per event, so that a flood cannot keep the expert
   // from its other events.
   for(int answered = 0; answered < 100; answered++)
     {
      if(Pelorin_server_request_available(server_id) != 1)
         return;
      string request;
      if(PelorinServerGetRequest(server_id, request, 1024) < 0)
        {
         Print("reading a request failed: ", PelorinErrorText());
         return;
        }
      if(PelorinServerSendResponse(server_id, Answer(request)) < 0)
         Print("answering failed: ", PelorinErrorText());
     }
}

string Answer(string request)
{
   return "HELLO " + request + " !!!";
}

void OnDeinit(const int reason)
{
   EventKillTimer();
   // Give the slot back whatever the reason: the DLL stays loaded, and its
   // ten server slots are shared by every program of the terminal.
   if(server_id >= 0)
      Pelorin_server_destroy(server_id);
   server_id = -1;
   // Refused (-70, -71) while other programs still hold clients or
   // servers: the context is theirs as well, and stays.
   Pelorin_deinit();
}
//+------------------------------------------------------------------+
