//+------------------------------------------------------------------+
//| PelorinEchoExpert.mq5: serves requests from a millisecond timer.  |
//+------------------------------------------------------------------+
// Answers every request on ServerPort with "HELLO <request> !!!", as
// PelorinServer does, and shows the first ones it answered in the Experts
// tab. Examples/pelorin_peer.py is a client for it.
//
// The timer only ever asks whether a request is waiting and answers the
// ones that are: no call here can block, so the expert never holds up its
// chart, and it stops at once when the terminal asks it to.
//
// The strategy tester of this terminal runs each tested copy in an agent
// process of its own, with a DLL and slots of its own, and fires timer
// events there. Ports are the machine's, though: a tested copy that serves
// the live port finds it taken, and the agents of one optimisation that
// each serve one port collide. In the tester the expert serves TesterPort,
// and nothing when that is empty; run such a test on one agent only.

#include <Pelorin.mqh>

// What follows an input on its line is its label in the expert's dialog.
input string ServerPort = "5555";  // Port to serve (1-65535, all networks)
input int TimerMs = 10;            // Answer waiting requests every (ms)
input string TesterPort = "";      // Port in the strategy tester (empty: none)

// How many answered requests are shown in the Experts tab.
#define SHOWN_REQUESTS 10

int server_id = -1;
bool initialised = false;
int answered_total = 0;

int OnInit()
{
   // Every refusal before Pelorin_init makes no DLL call: when DLL calls
   // are not allowed, one would stop the expert with a critical error.
   if(TimerMs < 1)
     {
      Print("TimerMs is ", TimerMs, ": give it 1 ms or more, and attach the expert again.");
      return INIT_PARAMETERS_INCORRECT;
     }
   string port = ServerPort;
   if(MQLInfoInteger(MQL_TESTER))
     {
      if(TesterPort == "")
        {
         Print("No server in the strategy tester: give TesterPort a port of its own to serve one.");
         return INIT_SUCCEEDED;
        }
      port = TesterPort;
     }
   if(!PelorinPortValid(port))
     {
      Print("\"", port, "\" is no port: give a number from 1 to 65535.");
      return INIT_PARAMETERS_INCORRECT;
     }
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
   initialised = true;
   server_id = CreateServerRetrying(port);
   if(server_id < 0)
     {
      Print("cannot serve port ", port, ": ", PelorinErrorText(),
            " (another program may be serving it, or all ten servers are in use)");
      Release();
      return INIT_FAILED;
     }
   if(!EventSetMillisecondTimer(TimerMs))
     {
      Print("no timer of ", TimerMs, " ms: error ", GetLastError());
      Release();
      return INIT_FAILED;
     }
   Print("Pelorin ", PELORIN_VERSION, ": serving port ", port, ", answering every ", TimerMs, " ms");
   return INIT_SUCCEEDED;
}

// On a chart or timeframe change the terminal deinitialises the expert and
// initialises it again at once: the port the old server just gave back can
// stay refused for a few milliseconds. A held port fails with CANT CREATE
// SERVER (-50); since OnInit has checked the port's text, that is the one
// failure worth trying again, for up to half a second.
int CreateServerRetrying(string port)
{
   int id = PelorinServerCreate(port);
   for(int attempt = 0; id < 0 && Pelorin_errno() == -50 && attempt < 50; attempt++)
     {
      Sleep(10);
      id = PelorinServerCreate(port);
     }
   return id;
}

void OnTimer()
{
   ServeWaiting();
}

// The 32-bit terminal's strategy tester fires no timer events: in a
// tester, ticks serve as well.
void OnTick()
{
   if(server_id >= 0 && MQLInfoInteger(MQL_TESTER))
      ServeWaiting();
}

void ShowAnswered(string request, string response)
{
   answered_total++;
   if(answered_total <= SHOWN_REQUESTS)
      Print("request \"", request, "\" answered: ", response);
   if(answered_total == SHOWN_REQUESTS)
      Print("further requests are answered without a line here");
}

// The echo of PelorinServer, with a line in the Experts tab for the first
// ones answered.
class EchoAnswerer : public PelorinAnswerer
  {
public:
   virtual string    Answer(string request) { return "HELLO " + request + " !!!"; }
   virtual void      Answered(string request, string response, int sent)
     {
      if(sent < 0)
         Print("answering failed: ", PelorinErrorText());
      else
         ShowAnswered(request, response);
     }
  };

EchoAnswerer answerer;

// Every waiting request in each event, up to the include file's limit, so
// that a client never waits behind many connections one event apiece.
void ServeWaiting()
{
   if(PelorinServerAnswerWaiting(server_id, answerer, 1024) < 0)
      Print("reading a request failed: ", PelorinErrorText());
}

// Gives back what OnInit made, and only that: the terminal calls OnDeinit
// after a failed OnInit too, and a DLL call that OnInit did not make first
// may be one that is not allowed.
void Release()
{
   // The DLL stays loaded, and its ten server slots are shared by every
   // program of the terminal.
   if(server_id >= 0)
      Pelorin_server_destroy(server_id);
   server_id = -1;
   // Refused (-70, -71) while other programs still hold clients or
   // servers: the context is theirs as well, and stays.
   if(initialised)
      Pelorin_deinit();
   initialised = false;
}

void OnDeinit(const int reason)
{
   EventKillTimer();
   Release();
}
//+------------------------------------------------------------------+
