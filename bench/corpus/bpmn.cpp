/*
 * Generates BPMN 2.0 files from a seeded random engine. For each file, Gen::definition walks a
 * main path from a start event through random steps to an end event, appending XML as it goes.
 * Along the way it records the ids of the drawn elements and the number of flows, and from these
 * it writes the diagram section after the process is closed. One engine serves all files, so the
 * content of a file depends on the draws made for those before it. Ids are built from the step
 * number and the process id, and references rebuild the same text, so both sides must change
 * together.
 */
#include "bpmn.h"

#include <random>
#include <string_view>

#include <fmt/format.h>

namespace lorewell::bench {

namespace {

using std::string;
using std::string_view;

constexpr string_view kDomains[] = {"cards", "payments", "credit", "kyc", "deposits", "treasury"};
constexpr string_view kProcessNames[] = {"Перевыпуск карты",
                                         "Согласование платежа",
                                         "Рассмотрение кредитной заявки",
                                         "Идентификация клиента",
                                         "Открытие вклада",
                                         "Закрытие счёта",
                                         "Обработка чарджбэка",
                                         "Валютный контроль сделки",
                                         "Изменение лимита",
                                         "Реструктуризация задолженности"};
constexpr string_view kUserTasks[] = {
    "Проверить комплект документов", "Согласовать у руководителя", "Связаться с клиентом",
    "Проверить операцию вручную",    "Подписать решение",          "Уточнить назначение платежа"};
constexpr string_view kServiceTasks[] = {"Запросить скоринговый балл", "Проверить по санкционным спискам",
                                         "Зарезервировать средства",   "Отправить уведомление клиенту",
                                         "Сформировать выписку",       "Заблокировать карту в процессинге"};
constexpr string_view kDocs[] = {
    "Специалист сверяет данные анкеты с документами клиента и фиксирует расхождения в карточке заявки.",
    "Запрос уходит во внешнюю систему; ответ ожидается не дольше тридцати секунд, иначе срабатывает обработчик ошибки.",
    "Решение принимается по внутренней методике банка с учётом лимитов, утверждённых кредитным комитетом.",
    "Клиент получает SMS и push-уведомление; текст сообщения берётся из справочника шаблонов.",
    "Операция сверх установленного лимита требует второго согласующего из подразделения финансового мониторинга.",
    "Результат проверки сохраняется в журнале аудита вместе с идентификатором сотрудника и временем решения."};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  // Taking the array by reference lets the compiler deduce its length, so the index stays in range
  // when a list grows or shrinks.
  template <size_t N>
  string_view any(const string_view (&list)[N]) {
    return list[pick(N)];
  }

  string definition(size_t index, size_t count) {
    // The number is padded to at least four digits, so index 42 gives process_0042. GenerateBPMN
    // uses the same format for the file name and the call activities below use it for their
    // targets.
    const string pid = fmt::format("process_{:04}", index);
    // Argument {0} is the process id and recurs in the ids of the error and the message. Both are
    // declared outside the process, and the boundary and end events below refer to them by
    // Error_<pid>_Timeout and Message_<pid>_Client.
    string x = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<bpmn:definitions xmlns:bpmn=\"http://www.omg.org/spec/BPMN/20100524/MODEL\"\n"
        "                  xmlns:bpmndi=\"http://www.omg.org/spec/BPMN/20100524/DI\"\n"
        "                  xmlns:dc=\"http://www.omg.org/spec/DD/20100524/DC\"\n"
        "                  xmlns:di=\"http://www.omg.org/spec/DD/20100524/DI\"\n"
        "                  xmlns:camunda=\"http://camunda.org/schema/1.0/bpmn\"\n"
        "                  id=\"Definitions_{0}\" targetNamespace=\"http://bank.example/bpmn\">\n"
        "  <bpmn:error id=\"Error_{0}_Timeout\" name=\"Внешняя система не ответила\" errorCode=\"TIMEOUT\"/>\n"
        "  <bpmn:message id=\"Message_{0}_Client\" name=\"Ответ клиента получен\"/>\n"
        "  <bpmn:process id=\"{0}\" name=\"{1} {2}\" isExecutable=\"true\">\n"
        "    <bpmn:documentation>{3}</bpmn:documentation>\n",
        pid, any(kProcessNames), index, any(kDocs));
    std::vector<string> shapes;  // element ids in drawing order
    auto shape = [&](const string& id) { shapes.push_back(id); };
    // Flows are numbered from 1 without gaps. The edge loop at the end recreates their ids from
    // this count alone, so each flow that should be drawn has to go through the lambda below.
    int flows = 0;
    // Writes a sequence flow, with a condition element only when a condition is given. The
    // condition is inserted as it stands, so the caller must already have escaped it for XML.
    auto flow = [&](const string& from, const string& to, string condition = "") {
      const string id = fmt::format("Flow_{}", ++flows);
      if (condition.empty()) {
        x += fmt::format("    <bpmn:sequenceFlow id=\"{}\" sourceRef=\"{}\" targetRef=\"{}\"/>\n", id, from, to);
      } else {
        x += fmt::format(
            "    <bpmn:sequenceFlow id=\"{}\" sourceRef=\"{}\" targetRef=\"{}\">\n"
            "      <bpmn:conditionExpression>{}</bpmn:conditionExpression>\n    </bpmn:sequenceFlow>\n",
            id, from, to, condition);
      }
    };

    x += "    <bpmn:startEvent id=\"Start_1\" name=\"Заявка поступила\"/>\n";
    shape("Start_1");
    // The last element on the main path, from which the next step's flow starts. Side branches
    // leave it alone.
    string prev = "Start_1";
    // 6 to 25 steps.
    const size_t steps = 6 + pick(20);
    for (size_t s = 1; s <= steps; ++s) {
      string id;
      // Out of ten equally likely values, three give a user task, three a service task, and one
      // each a script, a call activity, a subprocess and a gateway.
      switch (pick(10)) {
        case 0:
        case 1:
        case 2: {
          id = fmt::format("Task_User_{}", s);
          x += fmt::format(
              "    <bpmn:userTask id=\"{}\" name=\"{}\" camunda:candidateGroups=\"{}-officers\">\n"
              "      <bpmn:documentation>{}</bpmn:documentation>\n    </bpmn:userTask>\n",
              id, any(kUserTasks), any(kDomains), any(kDocs));
          // About 40% of user tasks get a deadline of one to five days. With cancelActivity set to
          // false the event does not interrupt: the task stays open while the escalation task
          // starts beside it.
          if (chance(40)) {
            const string timer = fmt::format("Timer_{}", s);
            x += fmt::format(
                "    <bpmn:boundaryEvent id=\"{0}\" name=\"Срок истёк\" attachedToRef=\"{1}\" "
                "cancelActivity=\"false\">\n"
                "      <bpmn:timerEventDefinition id=\"TimerDef_{2}\">\n        "
                "<bpmn:timeDuration>P{3}D</bpmn:timeDuration>\n"
                "      </bpmn:timerEventDefinition>\n    </bpmn:boundaryEvent>\n"
                "    <bpmn:userTask id=\"Task_Escalate_{2}\" name=\"Эскалировать руководителю\"/>\n",
                timer, id, s, 1 + pick(5));
            // The branch starts at the timer, not at prev, and ends in the escalation task. The
            // main path therefore continues from the user task itself.
            flow(timer, fmt::format("Task_Escalate_{}", s));
            shape(timer);
            shape(fmt::format("Task_Escalate_{}", s));
          }
          break;
        }
        case 3:
        case 4:
        case 5: {
          id = fmt::format("Task_Service_{}", s);
          // The step number goes into the topic, which makes topics unique within a process. The
          // timeout is a whole number of seconds, from 1000 to 30000 ms.
          x += fmt::format(
              "    <bpmn:serviceTask id=\"{}\" name=\"{}\" camunda:type=\"external\" camunda:topic=\"{}-{}\">\n"
              "      <bpmn:documentation>{}</bpmn:documentation>\n      <bpmn:extensionElements>\n"
              "        <camunda:inputOutput>\n"
              "          <camunda:inputParameter "
              "name=\"endpoint\">https://{}.bank.example/api/v{}/call</camunda:inputParameter>\n"
              "          <camunda:inputParameter name=\"apiToken\">not-for-the-index</camunda:inputParameter>\n"
              "          <camunda:inputParameter name=\"timeoutMs\">{}</camunda:inputParameter>\n"
              "        </camunda:inputOutput>\n      </bpmn:extensionElements>\n    </bpmn:serviceTask>\n",
              id, any(kServiceTasks), any(kDomains), s, any(kDocs), any(kDomains), 1 + pick(3), 1000 * (1 + pick(30)));
          if (chance(50)) {
            const string err = fmt::format("Error_{}", s);
            // No cancelActivity is given, so the BPMN default of true applies and the error ends
            // the service task. The manual task then takes over as a branch of its own, with no
            // flow back to the main path.
            x += fmt::format(
                "    <bpmn:boundaryEvent id=\"{0}\" name=\"Ошибка вызова\" attachedToRef=\"{1}\">\n"
                "      <bpmn:errorEventDefinition id=\"ErrorDef_{2}\" errorRef=\"Error_{3}_Timeout\"/>\n"
                "    </bpmn:boundaryEvent>\n"
                "    <bpmn:userTask id=\"Task_Manual_{2}\" name=\"Выполнить шаг вручную\">\n"
                "      <bpmn:documentation>{4}</bpmn:documentation>\n    </bpmn:userTask>\n",
                err, id, s, pid, any(kDocs));
            flow(err, fmt::format("Task_Manual_{}", s));
            shape(err);
            shape(fmt::format("Task_Manual_{}", s));
          }
          if (chance(30)) {
            // The data object holds the data and the reference is its appearance in the drawing,
            // so only the reference gets a shape. No sequence flow touches either of them.
            x += fmt::format(
                "    <bpmn:dataObject id=\"DataObject_{0}\" name=\"Результат шага {0}\"/>\n"
                "    <bpmn:dataObjectReference id=\"DataRef_{0}\" name=\"Результат шага {0}\" "
                "dataObjectRef=\"DataObject_{0}\"/>\n",
                s);
            shape(fmt::format("DataRef_{}", s));
          }
          break;
        }
        case 6: {
          id = fmt::format("Task_Script_{}", s);
          x += fmt::format(
              "    <bpmn:scriptTask id=\"{}\" name=\"Рассчитать параметры\" scriptFormat=\"groovy\">\n"
              "      <bpmn:script>execution.setVariable(\"limit\", {})</bpmn:script>\n    </bpmn:scriptTask>\n",
              id, 10000 * (1 + pick(100)));
          break;
        }
        case 7: {
          id = fmt::format("Call_{}", s);
          // The target is drawn from 0 to count - 1, so it names a process that GenerateBPMN also
          // writes. It may be the calling process itself.
          x += fmt::format(
              "    <bpmn:callActivity id=\"{}\" name=\"Вызов подпроцесса\" calledElement=\"process_{:04}\">\n"
              "      <bpmn:documentation>Общий процесс, используемый несколькими продуктами.</bpmn:documentation>\n"
              "    </bpmn:callActivity>\n",
              id, pick(count));
          break;
        }
        case 8: {
          id = fmt::format("Sub_{}", s);
          // A small process of its own: start, task, end. Its two flows are written out here
          // instead of through flow(), and its inner ids are not recorded, so the diagram shows
          // the subprocess as a single shape.
          x += fmt::format(
              "    <bpmn:subProcess id=\"{0}\" name=\"Обработка документов\">\n"
              "      <bpmn:startEvent id=\"Sub_{1}_Start\"/>\n"
              "      <bpmn:sequenceFlow id=\"Sub_{1}_Flow1\" sourceRef=\"Sub_{1}_Start\" targetRef=\"Sub_{1}_Task\"/>\n"
              "      <bpmn:userTask id=\"Sub_{1}_Task\" name=\"{2}\">\n        "
              "<bpmn:documentation>{3}</bpmn:documentation>\n"
              "      </bpmn:userTask>\n"
              "      <bpmn:sequenceFlow id=\"Sub_{1}_Flow2\" sourceRef=\"Sub_{1}_Task\" targetRef=\"Sub_{1}_End\"/>\n"
              "      <bpmn:endEvent id=\"Sub_{1}_End\"/>\n    </bpmn:subProcess>\n",
              id, s, any(kUserTasks), any(kDocs));
          break;
        }
        default: {
          id = fmt::format("Gateway_{}", s);
          const string rejected = fmt::format("End_Rejected_{}", s);
          // The gateway has two ways out: a conditional flow to its own rejecting end event, and
          // an unconditional one to whatever step comes next.
          x += fmt::format(
              "    <bpmn:exclusiveGateway id=\"{}\" name=\"Условие выполнено?\"/>\n"
              "    <bpmn:endEvent id=\"{}\" name=\"Отказ\">\n"
              "      <bpmn:messageEventDefinition id=\"MessageDef_{}\" messageRef=\"Message_{}_Client\"/>\n"
              "    </bpmn:endEvent>\n",
              id, rejected, s, pid);
          flow(prev, id);
          // fmt reads doubled braces as literal ones, so a draw of 4 gives ${amount &gt; 5000}.
          // The > is escaped because the text lands directly in the XML; a parser turns it back.
          flow(id, rejected, fmt::format("${{amount &gt; {}}}", 1000 * (1 + pick(900))));
          shape(id);
          shape(rejected);
          prev = id;
          // Moves on to the next step and skips the shared lines after the switch, which would add
          // a second flow into the gateway and record its shape twice.
          continue;
        }
      }
      // Shared by all the other kinds of step: link the previous element to this one, record its
      // shape and make it the new end of the path.
      flow(prev, id);
      shape(id);
      prev = id;
    }
    x += "    <bpmn:endEvent id=\"End_Done\" name=\"Процесс завершён\"/>\n";
    // Closes the main path. If the last step was a gateway, this is its unconditional way out.
    flow(prev, "End_Done");
    shape("End_Done");
    x += "  </bpmn:process>\n";

    x += fmt::format(
        "  <bpmndi:BPMNDiagram id=\"Diagram_{0}\">\n    <bpmndi:BPMNPlane id=\"Plane_{0}\" bpmnElement=\"{0}\">\n",
        pid);
    // Shapes are placed 160 apart in drawing order and cycle through three rows. The shape at i =
    // 4 stands at x = 790, y = 200.
    for (size_t i = 0; i < shapes.size(); ++i)
      x += fmt::format(
          "      <bpmndi:BPMNShape id=\"{0}_di\" bpmnElement=\"{0}\">\n"
          "        <dc:Bounds x=\"{1}\" y=\"{2}\" width=\"100\" height=\"80\"/>\n      </bpmndi:BPMNShape>\n",
          shapes[i], 150 + 160 * i, 80 + 120 * (i % 3));
    // Edges are placed by flow number, not by the elements they join. Flow 1 runs from x = 410 to
    // 470, the gap between the columns of shapes 1 and 2, and y stays at 120.
    for (int f = 1; f <= flows; ++f)
      x += fmt::format(
          "      <bpmndi:BPMNEdge id=\"Flow_{0}_di\" bpmnElement=\"Flow_{0}\">\n"
          "        <di:waypoint x=\"{1}\" y=\"120\"/>\n        <di:waypoint x=\"{2}\" y=\"120\"/>\n"
          "      </bpmndi:BPMNEdge>\n",
          f, 250 + 160 * f, 310 + 160 * f);
    x += "    </bpmndi:BPMNPlane>\n  </bpmndi:BPMNDiagram>\n</bpmn:definitions>\n";
    return x;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace

std::vector<BPMNFile> GenerateBPMN(size_t count, uint32_t seed) {
  Gen gen(seed);
  std::vector<BPMNFile> out;
  out.reserve(count);
  // Domains take turns by index, so file 7 becomes processes/payments/process_0007.bpmn. The total
  // count is passed along because call activities need the range of existing processes.
  for (size_t i = 0; i < count; ++i)
    out.push_back({fmt::format("processes/{}/process_{:04}.bpmn", kDomains[i % std::size(kDomains)], i),
                   gen.definition(i, count)});
  return out;
}

}  // namespace lorewell::bench
